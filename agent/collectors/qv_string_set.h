// A set of heap strings without duplicates, in insertion order: the user and
// Java-executable lists of the JMX daemon launch.
#pragma once

#include <cstdint>

struct StringSetType {
  uint32_t count;     // strings held
  uint32_t capacity;  // slots of data; starts at 16 and doubles when full
  char **data;        // owned copies
};

// An empty set of capacity 16; null (logged "Out of memory") when memory is
// short. Free it with destroyStringSet.
StringSetType *createStringSet();

// Frees the strings, the array and the set, and nulls *set. Null is ignored.
void destroyStringSet(StringSetType **set);

// True when a string equal to text (byte for byte) is in the set; false
// for a null set or text.
bool stringSetContains(const StringSetType *set, const char *text);

// Adds a copy of text unless an equal string is there: 1 either way; 0 for
// a null argument or when memory is short ("Out of memory").
int addStringToSet(StringSetType *set, const char *text);

// A new set holding the strings of a, then those of b not already present
// (either may be null); null when it cannot be made.
StringSetType *stringSetUnion(const StringSetType *a, const StringSetType *b);
