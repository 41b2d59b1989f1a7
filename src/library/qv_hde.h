// Length decoder for x86-64 machine code: one instruction at a time, with
// its prefixes, REX/VEX/EVEX fields, ModRM, SIB, displacement and immediate
// split out. The hot-patching code uses it to move a function's first
// instructions into a trampoline. Built into both libraries (the 32-bit one
// holds only this decoder). Reads at most 15 bytes from `code`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QV_HDE_F_MODRM 0x00000001u
#define QV_HDE_F_SIB 0x00000002u
#define QV_HDE_F_IMM8 0x00000004u
#define QV_HDE_F_IMM16 0x00000008u
#define QV_HDE_F_IMM32 0x00000010u
#define QV_HDE_F_IMM64 0x00000020u
#define QV_HDE_F_DISP8 0x00000040u
#define QV_HDE_F_DISP16 0x00000080u
#define QV_HDE_F_DISP32 0x00000100u
#define QV_HDE_F_RELATIVE 0x00000200u  // imm is a branch displacement from the next instruction
#define QV_HDE_F_RIPREL 0x00000400u    // disp32 is relative to the next instruction
#define QV_HDE_F_VEX 0x00000800u       // VEX (C4/C5) or EVEX (62) encoded
#define QV_HDE_F_EVEX 0x00001000u
#define QV_HDE_F_PREFIX_REPNZ 0x01000000u
#define QV_HDE_F_PREFIX_REPX 0x02000000u
#define QV_HDE_F_PREFIX_REP 0x03000000u
#define QV_HDE_F_PREFIX_66 0x04000000u
#define QV_HDE_F_PREFIX_67 0x08000000u
#define QV_HDE_F_PREFIX_LOCK 0x10000000u
#define QV_HDE_F_PREFIX_SEG 0x20000000u
#define QV_HDE_F_PREFIX_REX 0x40000000u
#define QV_HDE_F_ERROR 0x00100000u
#define QV_HDE_F_ERROR_OPCODE 0x00200000u
#define QV_HDE_F_ERROR_LENGTH 0x00400000u

// One decoded instruction. `opcode_map` is 0 for the one-byte map, 1 for
// 0F xx, 2 for 0F 38 xx, 3 for 0F 3A xx (VEX and EVEX give their own map
// number). The offsets say where the displacement and the immediate sit in
// the instruction (0 when absent), so that a relocation can rewrite them.
struct hde64s {
  uint8_t len;
  uint8_t p_rep;
  uint8_t p_lock;
  uint8_t p_seg;
  uint8_t p_66;
  uint8_t p_67;
  uint8_t rex;
  uint8_t rex_w;
  uint8_t rex_r;
  uint8_t rex_x;
  uint8_t rex_b;
  uint8_t opcode;
  uint8_t opcode2;
  uint8_t modrm;
  uint8_t modrm_mod;
  uint8_t modrm_reg;
  uint8_t modrm_rm;
  uint8_t sib;
  uint8_t sib_scale;
  uint8_t sib_index;
  uint8_t sib_base;
  uint8_t opcode_map;
  uint8_t disp_offset;
  uint8_t imm_offset;
  union {
    uint8_t imm8;
    uint16_t imm16;
    uint32_t imm32;
    uint64_t imm64;
  } imm;
  union {
    uint8_t disp8;
    uint16_t disp16;
    uint32_t disp32;
  } disp;
  uint32_t flags;
};

// Decodes the instruction at `code` into *result; its length in bytes, or 0
// (with QV_HDE_F_ERROR set) for an opcode that is invalid in 64-bit mode or
// an instruction longer than 15 bytes.
extern "C" unsigned int qv_hde64_disasm(const void *code, hde64s *result);

// Sum of the lengths of the whole instructions from `code` that cover at
// least `n` bytes; 0 when one of them cannot be decoded.
extern "C" size_t count_opcode_len(const void *code, size_t n);
