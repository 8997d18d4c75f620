# kez_stack_add_u32: one u32 element, output := input0 + input1 (wrapping).
#   $m2 = output address, $m3 = first input, $m4 = second input.
#   Returns through $m10. Clobbers $m0, $m1.

    .section .text.kez_stack_add_u32, "ax", @progbits
    .globl kez_stack_add_u32
    .type kez_stack_add_u32, @function
    .align 4
kez_stack_add_u32:
    ldw     $m0, $m3, 0
    ldw     $m1, $m4, 0
    add     $m0, $m0, $m1
    stw     $m0, $m2, 0
    br      $m10
    .size kez_stack_add_u32, . - kez_stack_add_u32
