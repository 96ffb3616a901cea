# wardel.exe and dnsrestore.exe: 32-bit Windows programs cross-built with MinGW-w64.
