// SPDX-License-Identifier: MIT
// A Manager written with gSOAP: gsoap-manager PORT [lenient]
// gSOAP reads the envelope, its header and its body; the body holds the request document as text,
// which is read as the body's string and answered with the reply document as the answer body's
// string. A request without request data gets gSOAP's own SOAP Fault. "lenient" also takes an
// envelope whose SOAP-ENV prefix is bound to the encoding namespace, as the classic profile sends
// it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "manager.nsmap"
#include "soapH.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string between(const std::string &text, const std::string &open, char close) {
  std::string::size_type at = text.find(open);
  if (at == std::string::npos)
    return std::string();
  at += open.size();
  return text.substr(at, text.find(close, at) - at);
}

std::string escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string unescape(const std::string &text) {
  static const char *const kNames[][2] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  std::string out;
  for (std::string::size_type at = 0; at < text.size();) {
    bool named = false;
    for (const auto &name : kNames) {
      if (text.compare(at, std::char_traits<char>::length(name[0]), name[0]) == 0) {
        out += name[1];
        at += std::char_traits<char>::length(name[0]);
        named = true;
        break;
      }
    }
    if (!named)
      out += text[at++];
  }
  return out;
}

// The reply document to a request document; false when the request holds no request data.
bool reply_to(const std::string &document, const std::string &server, std::string *reply) {
  const std::string open = "<requestdata format=\"";
  std::string::size_type at = document.find(open);
  std::string::size_type end = document.rfind("</requestdata>");
  if (at == std::string::npos || end == std::string::npos)
    return false;
  std::string format = between(document, open, '"');
  std::string::size_type start = document.find("\">", at) + 2;
  std::string content = document.substr(start, end - start);
  if (document.find("entrypoint=\"status\"") != std::string::npos) {
    format = "xml";
    content = "<status><manager name=\"gsoap\"/><listen>" + server +
              "</listen><state>running</state></status>";
  } else if (format != "xml") {
    content = "<htmldata>" + escape(unescape(content)) + "</htmldata>";
  }
  std::string service = between(document, "<service name=\"", '"');
  *reply = std::string(kDeclaration) + "<vorel version=\"1.0\"><quorixreply><user sid=\"" +
           between(document, "<user sid=\"", '"') + "\"/><client host=\"" +
           between(document.substr(document.find("<client ")), "host=\"", '"') +
           "\"/><server host=\"" + server + "\"/><service name=\"" +
           (service.empty() ? "quorix-manager" : service) + "\"/><replydata format=\"" + format +
           "\" origin=\"\" entrypoint=\"\" status=\"ok\">" + content +
           "</replydata></quorixreply></vorel>";
  return true;
}

int write_reply(struct soap *soap, const char *reply) {
  soap->encodingStyle = nullptr;
  soap_serializeheader(soap);
  // Counted first, so that the answer carries its Content-Length.
  if (soap_begin_count(soap))
    return soap->error;
  if ((soap->mode & SOAP_IO_LENGTH) &&
      (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
       soap_string_out(soap, reply, 0) || soap_body_end_out(soap) || soap_envelope_end_out(soap)))
    return soap->error;
  if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) ||
      soap_putheader(soap) || soap_body_begin_out(soap) || soap_string_out(soap, reply, 0) ||
      soap_body_end_out(soap) || soap_envelope_end_out(soap) || soap_end_send(soap))
    return soap->error;
  return SOAP_OK;
}

void serve(struct soap *soap, const std::string &server) {
  char *text = nullptr;
  if (soap_begin_serve(soap) == SOAP_OK)
    text = soap_string_in(soap, 1, -1, -1, nullptr);
  if (soap->error == SOAP_OK && text == nullptr)
    text = soap_strdup(soap, "");
  const bool read = soap->error == SOAP_OK && soap_body_end_in(soap) == SOAP_OK &&
                    soap_envelope_end_in(soap) == SOAP_OK && soap_end_recv(soap) == SOAP_OK;
  // An envelope that only the lenient table knew leaves gSOAP without a SOAP version, and it then
  // writes its answers without an envelope: answer in SOAP 1.1 whatever came.
  soap_set_version(soap, 1);
  if (!read) {
    soap_send_fault(soap);
    return;
  }
  std::string reply;
  if (!reply_to(text, server, &reply)) {
    soap_sender_fault(soap, "Cannot read request: no requestdata element.", nullptr);
    soap_send_fault(soap);
    return;
  }
  if (write_reply(soap, reply.c_str()) != SOAP_OK)
    soap_print_fault(soap, stderr);
}

} // namespace

// The namespace table that soapcpp2 made, with the envelope's entry taking the encoding namespace
// too: gSOAP matches an element's namespace against each entry's pattern in turn.
struct Namespace lenient_namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/",
     "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding",
     nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", "urn:quorix-manager", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

int main(int argc, char **argv) {
  const bool lenient = argc == 3 && std::string(argv[2]) == "lenient";
  if (argc != 2 && !lenient) {
    std::fprintf(stderr, "usage: gsoap-manager PORT [lenient]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  struct soap *soap = soap_new();
  soap_set_namespaces(soap, lenient ? lenient_namespaces : namespaces);
  soap->bind_flags = SO_REUSEADDR;
  if (!soap_valid_socket(soap_bind(soap, "127.0.0.1", port, 64))) {
    soap_print_fault(soap, stderr);
    return 1;
  }
  const std::string server = "127.0.0.1:" + std::to_string(port);
  for (;;) {
    if (!soap_valid_socket(soap_accept(soap)))
      continue;
    serve(soap, server);
    soap_destroy(soap);
    soap_end(soap);
  }
}
