/*
 * Shows and changes the filters held in the viewer's scope. The access check puts the scope into
 * the argument bag, the handlers act on that shared object directly, and each of them answers with
 * the scope's JSON form. POST and DELETE serialise after their change, so the caller sees the
 * resulting filters without a second request. No database is involved, which is why the actions
 * are not wrapped by onPool and the endpoint needs just the token cache.
 */
#include "service/viewer/api_filter.h"

#include <boost/json.hpp>

#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "service/viewer/viewer.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

ziv::handler::ActionResult handleFilterGet(ziv::arg::Args& args, platform::ResponseWriter&,
                                           platform::Request&) {
  return ziv::Reply(200).WithData(scopeOf(args)->MarshalJSON());
}

ziv::handler::ActionResult handleFilterPost(ziv::arg::Args& args, platform::ResponseWriter&,
                                            platform::Request&) {
  // The shared pointer keeps the scope alive for the whole handler, even if the token cache lets
  // go of it meanwhile.
  std::shared_ptr<scope> s = scopeOf(args);
  // Repeated pairs ("key=since&val=...&key=until&val=...") are one change.
  std::vector<std::string> keys = ziv::arg::Gets<std::string>(args, "key");
  std::vector<std::string> vals = ziv::arg::Gets<std::string>(args, "val");
  // Has to come before the loop below, which indexes vals by the positions of keys; a mismatch
  // ends here with the scope untouched.
  if (keys.size() != vals.size()) return ziv::Reply(400).WithHelp("each 'key' needs one 'val'");
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(keys.size());
  // Key and val belong together by position: key=svc&val=mavo&key=api&val=/x gives (svc, mavo) and
  // then (api, /x). The strings are moved out, so keys and vals are not to be read afterwards.
  for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(std::move(keys[i]), std::move(vals[i]));
  // Handing over the whole list at once, not pair by pair, is what lets the scope accept or refuse
  // it as one change.
  s->SetAll(pairs);
  return ziv::Reply(200).WithData(s->MarshalJSON());
}

ziv::handler::ActionResult handleFilterDelete(ziv::arg::Args& args, platform::ResponseWriter&,
                                              platform::Request&) {
  std::shared_ptr<scope> s = scopeOf(args);
  s->del(ziv::arg::Get<std::string>(args, "key"));
  return ziv::Reply(200).WithData(s->MarshalJSON());
}

namespace {

// Sample reply for the endpoint's description: an array of key and val entries, where one val may
// carry several items separated by commas.
ziv::Reply filterExample() {
  boost::json::array data;
  data.push_back(boost::json::object{{"key", "idx.user_login"}, {"val", "user_login:13800138000"}});
  data.push_back(boost::json::object{{"key", "svc"}, {"val", "mavo,tyq"}});
  return ziv::Reply(200).WithData(boost::json::value(std::move(data)));
}

}  // namespace

std::shared_ptr<ziv::api::API> filterAPI(tokenCache& tokens) {
  return ziv::api::New("/api/filter")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取搜索条件列表")
              .WithParams(tokenParam())
              .WithReplySpec(filterExample())
              .WithActions(checkAuth(tokens), handleFilterGet),
          ziv::handler::POST()
              .WithHelp("添加搜索条件")
              .WithParams(tokenParam(),
                          ziv::param::New<std::string>("key").WithHelp("搜索条件名称").IsRequired(),
                          ziv::param::New<std::string>("val").WithHelp("搜索条件值").IsRequired())
              .WithActions(checkAuth(tokens), handleFilterPost),
          ziv::handler::DELETE()
              .WithHelp("删除搜索条件")
              .WithParams(tokenParam(),
                          ziv::param::New<std::string>("key").WithHelp("搜索条件名称").IsRequired())
              .WithActions(checkAuth(tokens), handleFilterDelete));
}

namespace {

const ziv::Registrar kRegistrar("/api/filter", [] { ziv::Register(filterAPI(Viewers())); });

}  // namespace

}  // namespace vantreld
