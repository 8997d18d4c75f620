# The static runtime that every tile runs. The image is linked at the tile's
# entry point, so the start routine's section comes first and is at most
# 16-byte aligned. Four `setzi` instructions are patch sites: the packager
# rewrites their immediates for every tile.
#
# Routines and their return registers:
#   kez_stack_static_start            entry; waits for the host, then runs the
#                                     tile's generated program
#   kez_stack_static_worker_barrier   return $m7
#   kez_stack_static_repeat_call      $m2 = count, $m3 = plan; return $m9
#   kez_stack_static_host_run         $m2 = count, $m3 = run table,
#                                     $m4 = run state; return $m9
#   kez_stack_static_complete         jumped to at the end of the program
#
# No routine executes `sync` 1 or 3: those are arrivals at the global
# barrier, and the generated program and the plans it calls place them.

    .set RUN_DESCRIPTOR_BYTES, 28
    .set RUN_PROGRAM, 0
    .set RUN_COPY_DESTINATION, 4
    .set RUN_STAGING, 8
    .set RUN_STAGED_WORDS, 12
    .set RUN_PACKET_DESTINATION, 16
    .set RUN_PACKET_SOURCE, 20
    .set RUN_PACKET_WORDS, 24

# ---------------------------------------------------------------------------
# Entry. $m15 keeps the worker synchronisation area for the generated
# program's worker set-up (special registers 0xA7 and 0xA4 are loaded from
# it). The tile's context base (logical tile x 8) is recorded at the start of
# that area.
    .section .text.kez_stack_static_start, "ax", @progbits
    .globl kez_stack_static_start
    .type kez_stack_static_start, @function
    .align 4
kez_stack_static_start:
    .globl kez_stack_static_worker_base
kez_stack_static_worker_base:
    setzi   $m15, 0
    .globl kez_stack_static_worker_sync_context_base
kez_stack_static_worker_sync_context_base:
    setzi   $m14, 0
    stw     $m14, $m15, 0
    esync
    .globl kez_stack_static_program_address
kez_stack_static_program_address:
    setzi   $m0, 0
    br      $m0
    .size kez_stack_static_start, . - kez_stack_static_start

# ---------------------------------------------------------------------------
# Workers are not started by this runtime, so there is nothing to wait for
# before an exchange.
    .section .text.kez_stack_static_worker_barrier, "ax", @progbits
    .globl kez_stack_static_worker_barrier
    .type kez_stack_static_worker_barrier, @function
    .align 4
kez_stack_static_worker_barrier:
    br      $m7
    .size kez_stack_static_worker_barrier, . - kez_stack_static_worker_barrier

# ---------------------------------------------------------------------------
# Calls the plan at $m3 $m2 times (return register $m10); a count of 0
# calls nothing.
    .section .text.kez_stack_static_repeat_call, "ax", @progbits
    .globl kez_stack_static_repeat_call
    .type kez_stack_static_repeat_call, @function
    .align 4
kez_stack_static_repeat_call:
    jmp     .Lrepeat_test
.Lrepeat_body:
    callr   $m10, $m3
.Lrepeat_test:
    brnzdec $m2, .Lrepeat_body
    br      $m9
    .size kez_stack_static_repeat_call, . - kez_stack_static_repeat_call

# ---------------------------------------------------------------------------
# Walks $m2 run-table descriptors of 7 words from $m3. For each: copy the
# packet words (source -> destination), call the phase program (return
# register $m10), then copy a staged input from the staging buffer to its
# destination. The run state at $m4 records the descriptor in progress and
# the number of descriptors still to run.
    .section .text.kez_stack_static_host_run, "ax", @progbits
    .globl kez_stack_static_host_run
    .type kez_stack_static_host_run, @function
    .align 4
kez_stack_static_host_run:
    jmp     .Lrun_test
.Lrun_body:
    stw     $m3, $m4, 0
    stw     $m2, $m4, 4
    ldw     $m5, $m3, RUN_PACKET_SOURCE
    ldw     $m6, $m3, RUN_PACKET_DESTINATION
    ldw     $m7, $m3, RUN_PACKET_WORDS
    jmp     .Lpacket_test
.Lpacket_body:
    ldw     $m0, $m5, 0
    stw     $m0, $m6, 0
    addi    $m5, $m5, 4
    addi    $m6, $m6, 4
.Lpacket_test:
    brnzdec $m7, .Lpacket_body
    ldw     $m0, $m3, RUN_PROGRAM
    callr   $m10, $m0
    ldw     $m5, $m3, RUN_STAGING
    ldw     $m6, $m3, RUN_COPY_DESTINATION
    ldw     $m7, $m3, RUN_STAGED_WORDS
    jmp     .Lstaged_test
.Lstaged_body:
    ldw     $m0, $m5, 0
    stw     $m0, $m6, 0
    addi    $m5, $m5, 4
    addi    $m6, $m6, 4
.Lstaged_test:
    brnzdec $m7, .Lstaged_body
    addi    $m3, $m3, RUN_DESCRIPTOR_BYTES
.Lrun_test:
    brnzdec $m2, .Lrun_body
    setzi   $m0, 0
    stw     $m0, $m4, 0
    stw     $m0, $m4, 4
    br      $m9
    .size kez_stack_static_host_run, . - kez_stack_static_host_run

# ---------------------------------------------------------------------------
# End of the tile's program: store 1 at the completion word and stop in the
# completion trap.
    .section .text.kez_stack_static_complete, "ax", @progbits
    .globl kez_stack_static_complete
    .type kez_stack_static_complete, @function
    .align 4
kez_stack_static_complete:
    .globl kez_stack_static_completion_address
kez_stack_static_completion_address:
    setzi   $m1, 0
    setzi   $m0, 1
    stw     $m0, $m1, 0
    trap    0
    .size kez_stack_static_complete, . - kez_stack_static_complete
