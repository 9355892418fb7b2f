@ Routines that hand their arguments unchanged to an imported routine: each
@ is a tail call through an import slot (forward, in Imports.inc).

#include "Imports.inc"

        .syntax unified
        .arm

@ int32_t PlatWsprintf(char16_t* buffer, const char16_t* format, ...): its
@ variable arguments cannot be passed on from C++, so it is forwarded here.
        forward _Z12PlatWsprintfPDsPKDsz, ImpWsprintfW

@ The C run-time's byte copy, fill and compare, which the compiler calls for
@ block moves and initialisation.
        forward memcpy, ImpMemcpy
        forward memset, ImpMemset
        forward memcmp, ImpMemcmp

@ The run-time ABI's memory helpers. The copy helpers take memcpy's
@ arguments; the fill helpers take (dest, n, c) and the clear helpers
@ (dest, n), so those reorder their arguments into memset's (dest, c, n).
        .macro copy_helper name
        .section .text.\name, "ax", %progbits
        .balign 4
        .global \name
        .type \name, %function
\name:
        b memcpy
        .size \name, . - \name
        .endm

        .macro fill_helper name
        .section .text.\name, "ax", %progbits
        .balign 4
        .global \name
        .type \name, %function
\name:
        mov r3, r1
        mov r1, r2
        mov r2, r3
        b memset
        .size \name, . - \name
        .endm

        .macro clear_helper name
        .section .text.\name, "ax", %progbits
        .balign 4
        .global \name
        .type \name, %function
\name:
        mov r2, r1
        mov r1, #0
        b memset
        .size \name, . - \name
        .endm

        copy_helper __aeabi_memcpy
        copy_helper __aeabi_memcpy4
        copy_helper __aeabi_memcpy8
        fill_helper __aeabi_memset
        fill_helper __aeabi_memset4
        fill_helper __aeabi_memset8
        clear_helper __aeabi_memclr
        clear_helper __aeabi_memclr4
        clear_helper __aeabi_memclr8
