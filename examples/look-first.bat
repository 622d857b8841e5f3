findstr /n /c:"InternalDB:" /c:"Enabled:" ..\conf\tolvane.yml
