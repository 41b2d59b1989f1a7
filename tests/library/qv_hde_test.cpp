// The instruction-length decoder against binutils: every instruction of the
// .text of the C library and of libstdc++ (whose position-independent code
// calls __tls_get_addr with prefixes the C library never uses) as objdump
// decodes it, plus encodings neither may hold.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qv_hde.h"
#include "test_support.h"

namespace {

// One instruction of the listing: where its bytes begin in the flat byte buffer, how many bytes it
// has, and objdump's text for it.
struct Insn {
  size_t offset;  // into the byte buffer
  unsigned len;
  std::string text;
};

// objdump -d of one section: the bytes in address order and where each
// instruction begins. Returns false when the listing has a gap.
bool load_listing(const std::string &listing, std::vector<uint8_t> *bytes, std::vector<Insn> *insns) {
  // The address the next instruction must start at. The first instruction sets it, and every one
  // after must begin exactly where the previous one ended.
  uint64_t expect = 0;
  bool first = true;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t eol = listing.find('\n', pos);
    if (eol == std::string::npos) eol = listing.size();
    std::string line = listing.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long addr;
    int n = 0;
    // Only lines of the form "  addr:\t" are kept; headers, labels and blank lines fail the scan.
    // %n records where the byte column begins.
    if (sscanf(line.c_str(), " %llx:\t%n", &addr, &n) != 1 || n == 0) continue;
    size_t tab = line.find('\t', (size_t)n);
    // The byte column runs up to the next tab, and the text follows that tab. A line with no text
    // keeps its bytes and an empty text.
    std::string hex = line.substr((size_t)n, tab == std::string::npos ? std::string::npos : tab - (size_t)n);
    std::string text = tab == std::string::npos ? "" : line.substr(tab + 1);
    Insn in{bytes->size(), 0, text};
    // Each byte is written as "xx " (three characters), and i + 1 < size makes sure two digits
    // remain.
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
      unsigned v;
      if (sscanf(hex.c_str() + i, "%2x", &v) != 1) break;
      bytes->push_back((uint8_t)v);
      in.len++;
    }
    if (!in.len) continue;
    // For example, an instruction at 0x10 that is 3 bytes long makes 0x13 the only acceptable next
    // address.
    if (!first && addr != expect) return false;
    first = false;
    expect = addr + in.len;
    insns->push_back(in);
  }
  bytes->resize(bytes->size() + 16, 0);  // the decoder may look past the last instruction
  return true;
}

std::string hex_of(const uint8_t *p, unsigned n) {
  std::string s;
  char b[4];
  for (unsigned i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  return s;
}

// Every instruction of one library's .text against objdump.
void agrees_with_objdump(const char *lib) {
  SCOPED_TRACE(lib);
  // --insn-width=16 puts every instruction's bytes (at most 15) on one line, so no instruction is
  // split across continuation lines.
  auto r = tavrix_test::run({"objdump", "-d", "--insn-width=16", "-j", ".text", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> bytes;
  std::vector<Insn> insns;
  ASSERT_TRUE(load_listing(r.out, &bytes, &insns)) << "objdump listing of .text has a gap";
  // A listing this long shows that the whole .text was read, not an empty or truncated section.
  ASSERT_GT(insns.size(), 100000u);

  size_t wrong_len = 0, wrong_rip = 0, shown = 0;
  for (const Insn &in : insns) {
    hde64s hs;
    unsigned len = qv_hde64_disasm(&bytes[in.offset], &hs);
    bool bad = in.text.find("(bad)") != std::string::npos;
    if (bad) continue;  // objdump could not decode it either
    bool rip = in.text.find("(%rip)") != std::string::npos;
    bool len_ok = len == in.len;
    // The RIP-relative flag is compared only when the lengths agree, so each bad instruction
    // counts once, as a length error.
    bool rip_ok = !len_ok || rip == ((hs.flags & QV_HDE_F_RIPREL) != 0);
    if (!len_ok) wrong_len++;
    if (!rip_ok) wrong_rip++;
    // Only the first 20 disagreements are printed in detail; the counters still count every one.
    if ((!len_ok || !rip_ok) && shown++ < 20)
      ADD_FAILURE() << hex_of(&bytes[in.offset], in.len) << " '" << in.text << "': objdump " << in.len
                    << " bytes, decoder " << len << (rip_ok ? "" : " (RIP-relative flag differs)");
  }
  EXPECT_EQ(wrong_len, 0u) << "of " << insns.size() << " instructions";
  EXPECT_EQ(wrong_rip, 0u);
}

// libstdc++ is included for its 66 66 REX.W call prefixes, which the C library never uses.
TEST(HdeDecoder, AgreesWithObjdumpOnLibraryText) {
  for (const char *lib : {"/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"})
    agrees_with_objdump(lib);
}

// Encodings that matter to the patcher or that the C library may not hold.
TEST(HdeDecoder, TableOfEncodings) {
  // must_flags lists the flags that have to be set; any other flags the decoder sets are allowed.
  struct Case {
    const char *what;
    std::vector<uint8_t> code;
    unsigned len;
    uint32_t must_flags;
  } cases[] = {
      {"push rbp", {0x55}, 1, 0},
      {"mov rbp,rsp", {0x48, 0x89, 0xE5}, 3, QV_HDE_F_MODRM},
      {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, QV_HDE_F_MODRM},
      {"movabs rax,imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, QV_HDE_F_IMM64},
      {"mov ax,imm16", {0x66, 0xB8, 1, 2}, 4, QV_HDE_F_IMM16},
      {"mov eax,moffs64", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, QV_HDE_F_IMM64},
      {"mov eax,moffs32 (67)", {0x67, 0xA1, 1, 2, 3, 4}, 6, QV_HDE_F_IMM32},
      {"enter", {0xC8, 0x10, 0x00, 0x01}, 4, QV_HDE_F_IMM16},
      {"ret imm16", {0xC2, 0x08, 0x00}, 3, QV_HDE_F_IMM16},
      {"jmp rel8", {0xEB, 0x05}, 2, QV_HDE_F_RELATIVE | QV_HDE_F_IMM8},
      {"call rel32", {0xE8, 0, 0, 0, 0}, 5, QV_HDE_F_RELATIVE | QV_HDE_F_IMM32},
      {"jne rel32", {0x0F, 0x85, 0, 0, 0, 0}, 6, QV_HDE_F_RELATIVE | QV_HDE_F_IMM32},
      {"xbegin", {0xC7, 0xF8, 0, 0, 0, 0}, 6, QV_HDE_F_RELATIVE},
      {"test r/m8,imm8", {0xF6, 0x07, 0x01}, 3, QV_HDE_F_IMM8},
      {"not r/m8", {0xF6, 0x17}, 2, QV_HDE_F_MODRM},
      {"test r/m32,imm32", {0xF7, 0x07, 1, 2, 3, 4}, 6, QV_HDE_F_IMM32},
      {"mov rax,[rip+d32]", {0x48, 0x8B, 0x05, 1, 2, 3, 4}, 7, QV_HDE_F_RIPREL | QV_HDE_F_DISP32},
      {"cmp byte [rip+d32],imm8", {0x80, 0x3D, 1, 2, 3, 4, 5}, 7, QV_HDE_F_RIPREL | QV_HDE_F_IMM8},
      {"mov [rsp+8],rdi (SIB disp8)", {0x48, 0x89, 0x7C, 0x24, 0x08}, 5, QV_HDE_F_SIB | QV_HDE_F_DISP8},
      {"mov eax,[disp32] (SIB no base)", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, QV_HDE_F_SIB | QV_HDE_F_DISP32},
      {"vzeroupper", {0xC5, 0xF8, 0x77}, 3, QV_HDE_F_VEX},
      {"vpshufd (VEX imm8)", {0xC5, 0xF9, 0x70, 0xC1, 0x1B}, 5, QV_HDE_F_VEX | QV_HDE_F_IMM8},
      {"vpalignr (VEX map 3)", {0xC4, 0xE3, 0x7D, 0x0F, 0xC1, 0x08}, 6, QV_HDE_F_IMM8},
      {"vmovdqu64 zmm (EVEX disp8)", {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x46, 0x01}, 7, QV_HDE_F_EVEX},
      {"pshufd (0F 70 imm8)", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5, QV_HDE_F_IMM8},
      {"palignr (0F 3A)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, QV_HDE_F_IMM8},
      {"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, QV_HDE_F_MODRM},
      {"nop dword [rax+rax+0] (5)", {0x0F, 0x1F, 0x44, 0x00, 0x00}, 5, QV_HDE_F_MODRM},
      {"add rax,imm32 (66 and REX.W)", {0x66, 0x48, 0x05, 1, 2, 3, 4}, 7, QV_HDE_F_IMM32},
      {"call rel32 (66 66 REX.W, __tls_get_addr)",
       {0x66, 0x66, 0x48, 0xE8, 1, 2, 3, 4},
       8,
       QV_HDE_F_RELATIVE | QV_HDE_F_IMM32},
      {"jmp rel32 (66 REX.W)", {0x66, 0x48, 0xE9, 1, 2, 3, 4}, 7, QV_HDE_F_RELATIVE | QV_HDE_F_IMM32},
      {"jne rel32 (66 REX.W)", {0x66, 0x48, 0x0F, 0x85, 1, 2, 3, 4}, 8, QV_HDE_F_RELATIVE | QV_HDE_F_IMM32},
      {"call rel16 (66 alone)", {0x66, 0xE8, 1, 2}, 4, QV_HDE_F_RELATIVE | QV_HDE_F_IMM16},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> buf = c.code;
    // Padding with 0xCC means a decoder that reads past the instruction finds int3 bytes; the
    // length must still match exactly.
    buf.resize(32, 0xCC);
    hde64s hs;
    EXPECT_EQ(qv_hde64_disasm(buf.data(), &hs), c.len) << c.what;
    EXPECT_EQ(hs.flags & c.must_flags, c.must_flags) << c.what;
  }
}

// Each case must return length 0 and set the error flag, whatever bytes follow.
TEST(HdeDecoder, RefusesWhatCannotBeDecoded) {
  struct Case {
    const char *what;
    std::vector<uint8_t> code;
  } cases[] = {
      {"push es (invalid in 64-bit mode)", {0x06}},
      {"daa", {0x27}},
      {"far call ptr16:32", {0x9A, 0, 0, 0, 0, 0, 0}},
      {"into", {0xCE}},
      {"15 bytes of prefixes", std::vector<uint8_t>(15, 0x66)},
      {"14 prefixes and a 5-byte mov",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xB8, 1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> buf = c.code;
    // The padding is 0x90 (nop), so a decoder that skipped the bad bytes would find something
    // valid to decode and the check would catch it.
    buf.resize(32, 0x90);
    hde64s hs;
    // The prefix cases push the total past the 15-byte instruction limit: 15 prefixes alone, or 14
    // prefixes plus a 5-byte mov, which makes 19.
    EXPECT_EQ(qv_hde64_disasm(buf.data(), &hs), 0u) << c.what;
    EXPECT_NE(hs.flags & QV_HDE_F_ERROR, 0u) << c.what;
  }
}

TEST(HdeDecoder, CountCoversWholeInstructions) {
  // push rbp; mov rbp,rsp; sub rsp,0x10; ...
  const uint8_t code[32] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x10, 0xC3};
  // count_opcode_len returns the length of the whole instructions that cover at least the bytes
  // asked for. Asking for 1 gives push (1); 2 adds mov (1+3=4); 5 adds sub (4+4=8).
  EXPECT_EQ(count_opcode_len(code, 1), 1u);
  EXPECT_EQ(count_opcode_len(code, 2), 4u);
  EXPECT_EQ(count_opcode_len(code, 5), 8u);
  const uint8_t bad[32] = {0x55, 0x06};
  // push is followed by 0x06, which is invalid in 64-bit mode, so no whole instructions can cover
  // 5 bytes and the result is 0.
  EXPECT_EQ(count_opcode_len(bad, 5), 0u);
}

}  // namespace
