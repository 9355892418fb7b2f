@ Import address slots of the system libraries, every import by ordinal
@ (the scheme: Imports.inc).
@
@ Only the operations the library is allowed to use appear here; the
@ converter rejects any other ordinal.

#include "Imports.inc"

        import_library "COREDLL.dll"
        import ImpWsprintfW,      56    @ formatted print into 16-bit characters
        import ImpSleep,          496
        import ImpVirtualAlloc,   524
        import ImpVirtualFree,    525
        import ImpGetTickCount,   535
        import ImpVirtualCopy,    560
        import ImpGetIdleTime,    608
        import ImpMessageBoxW,    858
        import ImpFree,           1018
        import ImpMalloc,         1041
        import ImpMemcmp,         1043
        import ImpMemcpy,         1044
        import ImpMemset,         1047
        end_library

        import_library "CEDDK.dll"
        import ImpMmMapIoSpace,   8
        import ImpMmUnmapIoSpace, 9
        end_library
