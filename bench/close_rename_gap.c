// Measures, under Wine or on a Windows without POSIX-semantics renames, the
// moment the rename path leaves open: from closing the handle that keeps
// writers out to the end of the plain rename over the file, with the same
// calls and sharing the tool uses. A writer that gets in then lands in the
// old file, which the tool's second name for it keeps (docs/windows.md).
//
//   x86_64-w64-mingw32-gcc -O2 bench/close_rename_gap.c -o gap.exe && wine gap.exe
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
static int cmp(const void*a,const void*b){double x=*(const double*)a,y=*(const double*)b;return x<y?-1:x>y;}
int main(void){
  LARGE_INTEGER f,t0,t1; QueryPerformanceFrequency(&f);
  static double us[500];
  for(int i=0;i<500;i++){
    HANDLE h=CreateFileW(L"gap.txt",GENERIC_WRITE,0,0,CREATE_ALWAYS,0,0); DWORD w; WriteFile(h,"old\n",4,&w,0); CloseHandle(h);
    HANDLE held=CreateFileW(L"gap.txt",GENERIC_READ,FILE_SHARE_READ|FILE_SHARE_DELETE,0,OPEN_EXISTING,0,0);
    HANDLE cp=CreateFileW(L"gap.new",GENERIC_READ|GENERIC_WRITE|DELETE,FILE_SHARE_READ|FILE_SHARE_DELETE,0,CREATE_ALWAYS,0,0);
    WriteFile(cp,"new\n",4,&w,0);
    char buf[sizeof(FILE_RENAME_INFO)+64]={0}; FILE_RENAME_INFO*ri=(FILE_RENAME_INFO*)buf;
    ri->ReplaceIfExists=TRUE; wcscpy(ri->FileName,L"gap.txt"); ri->FileNameLength=7*2;
    QueryPerformanceCounter(&t0);
    CloseHandle(held);
    BOOL ok=SetFileInformationByHandle(cp,FileRenameInfo,ri,sizeof(buf));
    QueryPerformanceCounter(&t1);
    CloseHandle(cp);
    us[i]=(double)(t1.QuadPart-t0.QuadPart)*1e6/(double)f.QuadPart;
    if(!ok){printf("rename failed %lu\n",GetLastError());return 1;}
  }
  qsort(us,500,sizeof us[0],cmp);
  printf("close..rename: median %.1f us, 90%% %.1f us, max %.1f us\n",us[250],us[450],us[499]);
  return 0;}
