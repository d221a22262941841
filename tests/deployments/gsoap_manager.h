// SPDX-License-Identifier: MIT
// The service that soapcpp2 makes the gSOAP Manager's namespace table and serializers from. Its
// directives are comments that must start exactly "//gsoap".
// clang-format off
//gsoap ns service name: manager
//gsoap ns service namespace: urn:quorix-manager
//gsoap ns service style: rpc
//gsoap ns service encoding: literal
int ns__request(char *document, char **reply);
// clang-format on
