// What the tests of the XML side share: the XML runtime started once for the whole test program,
// and the heap results of the library turned into values that release themselves.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/memory.h"
#include "xml/queries.h"
#include "xml/runtime.h"

// Starts the XML runtime before the first test of the program and stops it after the last.
class XmlRuntime : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(0, qrx_xml_init()); }
  void TearDown() override { qrx_xml_terminate(); }
};
// Registered by including this header; one registration per test program.
inline ::testing::Environment *const qrx_test_xml_runtime =
    ::testing::AddGlobalTestEnvironment(new XmlRuntime);

struct HeapFree {
  void operator()(char *text) const { qrx_mem_free(text); }
};
// A heap string the test owns.
using HeapText = std::unique_ptr<char, HeapFree>;

using Text = std::optional<std::string>;
using List = std::optional<std::vector<std::string>>;

// A heap string result as a value (nullopt for null), released.
inline Text take(char *text) {
  if (!text)
    return std::nullopt;
  std::string value(text);
  qrx_mem_free(text);
  return value;
}

// A list result as a value (nullopt for null), released.
inline List take_list(char **list) {
  if (!list)
    return std::nullopt;
  std::vector<std::string> texts;
  for (char **item = list; *item; ++item)
    texts.emplace_back(*item);
  qrx_xml_free_list(list);
  return texts;
}
