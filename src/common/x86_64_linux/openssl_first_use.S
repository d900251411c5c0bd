/* Stubs for the OpenSSL functions the program calls (x86-64 System V). Each stub jumps through its
   entry in velmora_openssl_entries; an empty entry first calls velmora_openssl_resolve, which opens
   the library and fills it. Argument registers are kept across that call, so any function, variadic
   ones included, passes through unchanged. */

        .text

/* %r11: the function's index. */
        .p2align 4
        .type   velmora_openssl_enter, @function
velmora_openssl_enter:
        leaq    velmora_openssl_entries(%rip), %r10
        movq    (%r10,%r11,8), %r10
        testq   %r10, %r10
        jz      1f
        jmp     *%r10
1:
        pushq   %rbp
        movq    %rsp, %rbp
        subq    $192, %rsp
        andq    $-16, %rsp
        movq    %rdi, 0(%rsp)
        movq    %rsi, 8(%rsp)
        movq    %rdx, 16(%rsp)
        movq    %rcx, 24(%rsp)
        movq    %r8, 32(%rsp)
        movq    %r9, 40(%rsp)
        movq    %rax, 48(%rsp)
        movdqa  %xmm0, 64(%rsp)
        movdqa  %xmm1, 80(%rsp)
        movdqa  %xmm2, 96(%rsp)
        movdqa  %xmm3, 112(%rsp)
        movdqa  %xmm4, 128(%rsp)
        movdqa  %xmm5, 144(%rsp)
        movdqa  %xmm6, 160(%rsp)
        movdqa  %xmm7, 176(%rsp)
        movl    %r11d, %edi
        call    velmora_openssl_resolve
        movq    %rax, %r10
        movq    0(%rsp), %rdi
        movq    8(%rsp), %rsi
        movq    16(%rsp), %rdx
        movq    24(%rsp), %rcx
        movq    32(%rsp), %r8
        movq    40(%rsp), %r9
        movq    48(%rsp), %rax
        movdqa  64(%rsp), %xmm0
        movdqa  80(%rsp), %xmm1
        movdqa  96(%rsp), %xmm2
        movdqa  112(%rsp), %xmm3
        movdqa  128(%rsp), %xmm4
        movdqa  144(%rsp), %xmm5
        movdqa  160(%rsp), %xmm6
        movdqa  176(%rsp), %xmm7
        movq    %rbp, %rsp
        popq    %rbp
        jmp     *%r10
        .size   velmora_openssl_enter, .-velmora_openssl_enter

/* Hidden: the program's own calls bind to the stubs, and the library, once loaded, never to them. */
#define VELMORA_OPENSSL_FUNCTION(name)          \
        .globl  name;                           \
        .hidden name;                           \
        .type   name, @function;                \
        .p2align 4;                             \
name:                                           \
        movl    $__COUNTER__, %r11d;            \
        jmp     velmora_openssl_enter;          \
        .size   name, .-name;

#include "openssl_functions.def"

        .section .note.GNU-stack,"",@progbits
