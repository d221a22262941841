// Queries on a whole document held in memory. Each call parses afresh, keeps nothing, never
// throws, and hands back heap strings (or heap arrays of them) that the caller releases.
#pragma once

// The first element's text (attributeName null) or its attribute's value; null when absent.
char *qrx_xml_find(const char *document, const char *elementName, const char *attributeName);
char *qrx_xml_element_text(const char *document, const char *elementName);
char *qrx_xml_attribute(const char *document, const char *elementName, const char *attributeName);
// The texts of the consecutive elements of the name; null-terminated heap array or null.
char **qrx_xml_all_texts(const char *document, const char *elementName);
// Releases every string of a list and the list; null is ignored.
void qrx_xml_free_list(char **list);
// 1 when a quorixfault start tag occurs before any fatal error, 0 when none does, -1 when memory
// ran out before that could be told.
int qrx_xml_is_fault(const char *document);
// Whether the last query of the calling thread ran out of memory: its null then says nothing
// about the document.
bool qrx_xml_query_ran_out();
