// The two JSON values the configuration loaders read (the JVLDataFormat
// value and the test configuration), parsed strictly: RFC 8259 syntax,
// well-formed UTF-8 without NUL characters or lone surrogates, at most 64
// levels of nesting, nothing after the value.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class qv_config_json_doc {
 public:
  qv_config_json_doc();
  ~qv_config_json_doc();
  qv_config_json_doc(const qv_config_json_doc &) = delete;
  qv_config_json_doc &operator=(const qv_config_json_doc &) = delete;

  // Parses text (len bytes); false when it is not valid JSON.
  bool parse(const char *text, size_t len);

  // True when the parsed value is an object.
  bool root_is_object() const;

  // The number member `name` of the root object: true and *out set, false
  // when the root is no object or the member is absent or no number.
  bool root_number_member(const char *name, double *out) const;

  // For each object element of the root object's array member `array`, the
  // string member `member` of that element, in order; an element without
  // it (or with another type) gives an entry with has = false. False when
  // the root is no object or `array` is absent or no array.
  struct text_entry {
    bool has;
    std::string text;
  };
  bool root_array_strings(const char *array, const char *member, std::vector<text_entry> *out) const;

  struct node;

 private:
  std::unique_ptr<node> root_;
};
