// SPDX-License-Identifier: MIT
// The service that soapcpp2 makes the gSOAP Manager's namespace table and serializers from.
//gsoap ns service name: manager
//gsoap ns service namespace: urn:quorix-manager
//gsoap ns service style: rpc
//gsoap ns service encoding: literal
int ns__request(char *document, char **reply);
