// The composing routes in one place, for the assembly.

#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/session/session.hpp"

namespace wm::webmail {

// Send and draft bodies may reach kSendBodyLimit; signatures, templates and identities have their
// own limits of 8, 4 and 1 MiB, and the other routes pass no limit. Only routes that change
// mailbox state ask for Access::changes.
void registerComposeRoutes(http::Mux& m, Server& s) {
  m.handle("/api/send", requireSession(s, handleSend, Access::changes), kSendBodyLimit);
  m.handle("/api/draft", requireSession(s, handleSaveDraft, Access::changes), kSendBodyLimit);
  m.handle("/api/draft/delete", requireSession(s, handleDeleteDraft, Access::changes));
  m.handle("/api/receipt", requireSession(s, handleReceipt, Access::changes));
  m.handle("/api/signatures", requireSession(s, handleSignatures), 8u << 20);
  m.handle("/api/templates", requireSession(s, handleTemplates), 4u << 20);
  m.handle("/api/recipients", requireSession(s, handleRecipients));
  m.handle("/api/identities", requireSession(s, handleIdentities), 1u << 20);
}

}  // namespace wm::webmail
