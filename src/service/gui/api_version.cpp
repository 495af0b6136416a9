/*
 * Builds the version endpoint around a callback it keeps, joins the callback's text with the
 * build's own in one JSON object per request, and leaves registration to a file-scope registrar.
 */
#include "service/gui/api_version.h"

#include "service/gui/gui.h"
#include "service/gui/version.h"
#include "ziv/handler/handler.h"
#include "ziv/register.h"

namespace vantreld {

std::shared_ptr<ziv::api::API> versionAPI(std::function<std::string()> gui) {
  auto action = [gui = std::move(gui)](ziv::Args&, platform::ResponseWriter&,
                                       platform::Request&) -> ziv::handler::ActionResult {
    boost::json::object data;
    data["core"] = verinfo();
    // The std::function returns by value, so guiVersion's reference is copied here.
    data["gui"] = gui();
    return ziv::Reply(200).WithData(boost::json::value(std::move(data)));
  };
  // Answers from memory: served on the socket thread.
  return ziv::api::New("/api/version")->NeverBlocks()->WithHandlers(ziv::handler::GET().WithActions(action));
}

namespace {
const ziv::Registrar kRegistrar("/api/version", [] { ziv::Register(versionAPI(guiVersion)); });
}  // namespace

}  // namespace vantreld
