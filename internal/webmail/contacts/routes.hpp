#pragma once
// The address book's routes: the web client's JSON and vCard routes, and the
// CardDAV address book under /dav/.
//
//   /api/contacts             GET the book ("contacts": list, null before the
//                             first save); PUT {"contacts": [...]} replaces it
//                             (first 5000 kept, each cleaned; refused from
//                             other sites). 16 MiB bodies.
//   /api/contacts/import      POST or PUT of a vCard file (16 MiB): cards up
//                             to the first unreadable one, those whose e-mail
//                             (any letter case) the book already has skipped;
//                             507 and nothing saved when the book would pass
//                             5000; "added" counts what was stored.
//   /api/contacts/export.vcf  every contact as a version 4.0 card.
//
// Only a missing contacts.json is an empty book: one that cannot be read or
// decoded answers 502 and nothing is saved over it. Writers hold the
// mailbox's lock (ContactBooks::lock); file work runs on the worker pool.

#include "platform/http/mux.hpp"

namespace wm::webmail {

class ContactBooks;
struct SignIn;

void registerContactsWebRoutes(http::Mux& m, ContactBooks& b);

}  // namespace wm::webmail
