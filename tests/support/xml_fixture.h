// SPDX-License-Identifier: MIT
// What the tests of the XML side share: the XML runtime started once for the whole test program,
// and the heap results of the library turned into values that release themselves.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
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

// The name of a parameterised test made from its case's label: letters and digits as they are,
// anything else an underscore.
inline std::string qrx_test_name_of(const char *label) {
  std::string name;
  for (const char *c = label; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// A heap string the test owns.
using HeapText = QrxText;

using Text = std::optional<std::string>;
using List = std::optional<std::vector<std::string>>;

// A heap string result as a value (nullopt for null), released.
inline Text take(char *text) {
  HeapText owned(text);
  if (!owned)
    return std::nullopt;
  return std::string(owned.get());
}

// The fault test's answer as one number: 1 a fault, 0 none, -1 when memory ran out before that
// could be told.
inline int verdict(const QrxPresence &fault) {
  return fault.found ? 1 : fault.end == QrxParseEnd::kOutOfMemory ? -1 : 0;
}

// An owned text as a value (nullopt for null), released.
inline Text take(QrxText text) { return take(text.release()); }

// A list result as a value (nullopt for null), released.
inline List take_list(char **list) {
  QrxList owned(list);
  if (!owned)
    return std::nullopt;
  std::vector<std::string> texts;
  for (char **item = owned.get(); *item; ++item)
    texts.emplace_back(*item);
  return texts;
}
