// Each query on a document as the library asks them of replies, faults and requests.
#include "fuzz_support.h"
#include "util/memory.h"
#include "xml/queries.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz_text(data, size);
  const char *doc = text.c_str();
  qrx_mem_free(qrx_xml_find(doc, "server", "host"));
  qrx_mem_free(qrx_xml_find(doc, "faultcode", nullptr));
  qrx_mem_free(qrx_xml_element_text(doc, "faultstring"));
  qrx_mem_free(qrx_xml_attribute(doc, "replydata", "format"));

  char **texts = qrx_xml_all_texts(doc, "htmldata");
  // The list holds only texts that are there: an empty element ends the run.
  for (char **item = texts; item && *item; ++item)
    FUZZ_CHECK(**item != '\0');
  qrx_xml_free_list(texts);

  const int fault = qrx_xml_is_fault(doc);
  FUZZ_CHECK(fault == 0 || fault == 1);
  return 0;
}
