#!/usr/bin/env node
// Syntax check for PowerShell scripts: exit 0 if every file parses without
// error or missing nodes, else print file:line:col for each problem and exit 1.
// Uses the grammar's prebuilt wasm so nothing is compiled at install time.
'use strict';
const fs = require('fs');
const path = require('path');
const { Parser, Language } = require('web-tree-sitter');

// Collect ERROR and MISSING nodes; skip the children of an ERROR node, as
// they only repeat the same fault.
function problems(node, out) {
  if (node.isError || node.isMissing) {
    out.push(node);
    return out;
  }
  if (!node.hasError) return out;
  for (const child of node.children) problems(child, out);
  return out;
}

async function main() {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    process.stderr.write('usage: parse.js FILE.ps1...\n');
    return 2;
  }
  await Parser.init();
  const wasm = path.join(path.dirname(require.resolve('tree-sitter-powershell/package.json')),
                         'tree-sitter-powershell.wasm');
  const parser = new Parser();
  parser.setLanguage(await Language.load(wasm));
  let status = 0;
  for (const file of files) {
    // Windows editors often save with a BOM; it is not part of the syntax.
    const text = fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, '');
    const tree = parser.parse(text);
    for (const n of problems(tree.rootNode, [])) {
      const what = n.isMissing ? `missing ${n.type}` : 'syntax error';
      // tree-sitter positions are 0-based; editors count from 1.
      process.stdout.write(`${file}:${n.startPosition.row + 1}:${n.startPosition.column + 1}: ${what}\n`);
      status = 1;
    }
    tree.delete();
  }
  return status;
}

main().then((s) => process.exit(s), (e) => {
  process.stderr.write(`parse.js: ${e && e.stack || e}\n`);
  process.exit(2);
});
