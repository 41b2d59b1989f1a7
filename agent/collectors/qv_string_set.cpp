/*
 * Keeps a growable array of heap copies of strings with no duplicates: addStringToSet checks
 * membership with a linear strcmp scan before copying, and doubles the array when it is full;
 * stringSetUnion builds a fresh set by feeding the strings of a, then b, through that same path.
 */
#include "qv_string_set.h"

#include <cstdlib>
#include <cstring>

#include "qv_log.h"

StringSetType *createStringSet() {
  auto *set = static_cast<StringSetType *>(calloc(1, sizeof(StringSetType)));
  char **data = static_cast<char **>(calloc(16, sizeof(char *)));
  if (!set || !data) {
    free(set);
    free(data);
    qv_log(QV_LOG_ERR, 0, "Out of memory");
    return nullptr;
  }
  set->capacity = 16;
  set->data = data;
  return set;
}

void destroyStringSet(StringSetType **set) {
  if (!set || !*set) return;
  for (uint32_t i = 0; i < (*set)->count; i++) free((*set)->data[i]);
  free((*set)->data);
  free(*set);
  *set = nullptr;
}

bool stringSetContains(const StringSetType *set, const char *text) {
  if (!set || !text) return false;
  for (uint32_t i = 0; i < set->count; i++)
    if (strcmp(set->data[i], text) == 0) return true;
  return false;
}

int addStringToSet(StringSetType *set, const char *text) {
  if (!set || !text) return 0;
  // A string already present counts as added: 1 is returned and nothing is copied.
  if (stringSetContains(set, text)) return 1;
  if (set->count == set->capacity) {
    // Doubling a capacity above UINT32_MAX / 2 would wrap the 32-bit count, so growth stops there.
    if (set->capacity > UINT32_MAX / 2) {
      qv_log(QV_LOG_ERR, 0, "Out of memory");
      return 0;
    }
    uint32_t capacity = set->capacity * 2;
    auto *data = static_cast<char **>(realloc(set->data, capacity * sizeof(char *)));
    if (!data) {
      qv_log(QV_LOG_ERR, 0, "Out of memory");
      return 0;
    }
    set->data = data;
    set->capacity = capacity;
  }
  char *copy = strdup(text);
  if (!copy) {
    qv_log(QV_LOG_ERR, 0, "Out of memory");
    return 0;
  }
  set->data[set->count++] = copy;
  return 1;
}

StringSetType *stringSetUnion(const StringSetType *a, const StringSetType *b) {
  StringSetType *u = createStringSet();
  if (!u) return nullptr;
  for (const StringSetType *s : {a, b}) {
    if (!s) continue;
    for (uint32_t i = 0; i < s->count; i++) {
      // On failure the partial union is destroyed, so a caller gets either the whole union or
      // null.
      if (!addStringToSet(u, s->data[i])) {
        destroyStringSet(&u);
        return nullptr;
      }
    }
  }
  return u;
}
