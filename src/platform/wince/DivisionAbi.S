@ The run-time ABI's 64-bit division routines, which return the quotient in
@ r0:r1 and the remainder in r2:r3, more than a C++ function returns in
@ registers: each calls the routine of Division.h with a pointer to room
@ for the remainder on its stack, then loads the remainder into r2:r3.
@ Prolog and epilog are of the system's forms (push, allocate; release,
@ restore with the return); the stack stays 8-byte aligned across the call.

        .syntax unified
        .arm

        .macro divmod64 name, routine
        .section .text.\name, "ax", %progbits
        .balign 4
        .global \name
        .type \name, %function
\name:
        stmdb sp!, {r4, lr}
        sub sp, sp, #16         @ [sp]: the pointer argument; [sp, #8]: the remainder
        add ip, sp, #8
        str ip, [sp]
        bl \routine
        ldr r2, [sp, #8]
        ldr r3, [sp, #12]
        add sp, sp, #16
        ldmia sp!, {r4, pc}
        .size \name, . - \name
        .endm

        divmod64 __aeabi_ldivmod, DivideS64
        divmod64 __aeabi_uldivmod, DivideU64
