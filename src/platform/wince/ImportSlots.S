@ Import address slots of the system libraries, every import by ordinal.
@
@ Each system library gets one block of 32-bit slots in section .kvl.iat, in
@ the order of the import_library lines below, closed by a zero word. A slot
@ holds 0x80000000 + ordinal, which is the import-by-ordinal form of a PE
@ import lookup entry; the loader overwrites it with the routine's address.
@ The library names go, in the same order, into the non-loaded section
@ .kvl.dllnames, where the PE converter pairs them with the blocks.
@
@ Only the operations the library is allowed to use appear here; the
@ converter rejects any other ordinal.

        .macro import_library name
        .pushsection .kvl.dllnames, "", %progbits
        .asciz "\name"
        .popsection
        .section .kvl.iat, "aw", %progbits
        .balign 4
        .endm

        .macro import symbol, ordinal
        .global \symbol
        .type \symbol, %object
        .size \symbol, 4
\symbol:
        .word 0x80000000 + \ordinal
        .endm

        .macro end_library
        .word 0
        .endm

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
