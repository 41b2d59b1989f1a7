// Functions with chosen entry sequences for the patching tests, written in
// assembly so that the compiler cannot reshape them. Each takes and returns
// an int.
#pragma once

extern "C" {
int qvt_push_frame(int x);       // push rbp; mov rbp,rsp; ...   x + 1
int qvt_endbr(int x);            // endbr64; lea ...              x + 2
int qvt_short_branch(int x);     // test; js rel8; ...           x + 3, or -1 for x < 0
int qvt_rip_load(int x);         // mov eax,[rip+d32]; add       x + 40
int qvt_wide_first(int x);       // mov eax,imm32 at a 16-byte boundary   x + 7
int qvt_wide_unaligned(int x);   // mov eax,imm32 whose 5 bytes cross an 8-byte word   x + 9
int qvt_call_first(int x);       // call rel32 first             2x + 1
int qvt_nop_entry(int x);        // 5-byte no-operation first    x + 4
int qvt_loop_into_entry(int x);  // a loop branching back into the first 5 bytes
int qvt_tiny(int x);             // a lone ret
int qvt_after_tiny(int x);       // x + 5
int qvt_by_name(int x);          // x + 11
int qvt_spare(int x);            // x + 13
int qvt_signal_target(int x);    // x + 15, 5-byte first instruction crossing an 8-byte word
}
