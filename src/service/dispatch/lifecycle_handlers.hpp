#pragma once

// The handlers of the requests on projects, folders, workspaces and
// version control, and of those that create, fork, archive and delete
// threads.

#include <optional>

#include "base/text_pieces.hpp"
#include "service/dispatch/handlers.hpp"

namespace velmoran::service::handlers {

Reply handle(ServiceState& state, rq::ListProjects request, const Requester& requester);
// The projects as last read, at once; none until a list_projects has read them.
// The reply's text, around the remembered list's own text (shared, not
// copied); none when no list is.
std::optional<text::Pieces> listed_projects_text(ServiceState& state, const rq::ListProjects& request);
Reply handle(ServiceState& state, rq::AddProject request, const Requester& requester);
Reply handle(ServiceState& state, rq::RemoveProject request, const Requester& requester);
Reply handle(ServiceState& state, rq::ListDirs request, const Requester& requester);

Reply handle(ServiceState& state, rq::MoveToWorkspace request, const Requester& requester);
Reply handle(ServiceState& state, rq::RemoveWorkspace request, const Requester& requester);
Reply handle(ServiceState& state, rq::VcsStatus request, const Requester& requester);

Reply handle(ServiceState& state, rq::CreateThread request, const Requester& requester);
Reply handle(ServiceState& state, rq::ForkThread request, const Requester& requester);
Reply handle(ServiceState& state, rq::ArchiveThread request, const Requester& requester);
Reply handle(ServiceState& state, rq::DeleteThread request, const Requester& requester);

}  // namespace velmoran::service::handlers
