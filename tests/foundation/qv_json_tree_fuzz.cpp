// libFuzzer entry for the JSON parser: collector replies, configurations and
// JMX frames reach it from outside. Besides crashes it checks that decode and
// validate agree and that whatever is accepted writes out as text that reads
// back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qv_json_tree.h"

namespace {

[[noreturn]] void violated() { abort(); }

// The text of `node` (compact or indented) must decode to a tree that encodes
// to `compact` again.
void expect_reads_back(const JsonNode *node, const char *indent, const char *compact) {
  char *text = qv_json_stringify(node, indent);
  if (!text) violated();
  JsonNode *again = qv_json_decode(text, strlen(text));
  if (!again) violated();
  char *again_compact = qv_json_encode(again);
  if (!again_compact || strcmp(again_compact, compact) != 0) violated();
  free(again_compact);
  qv_json_delete(again);
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  if (!text) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  // Validate stops at the first NUL; decode refuses a NUL anywhere.
  JsonNode *root = qv_json_decode(reinterpret_cast<const char *>(data), size);
  if ((root != nullptr) != (!memchr(data, 0, size) && qv_json_validate(text) == 1)) violated();
  if (root) {
    if (!qv_json_check(root, nullptr)) violated();
    char *compact = qv_json_encode(root);
    if (!compact) violated();
    expect_reads_back(root, nullptr, compact);
    expect_reads_back(root, "\t", compact);
    free(compact);
    qv_json_delete(root);
  }
  free(text);
  return 0;
}
