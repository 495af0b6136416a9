/*
 * Builds the endpoint that describes the registered APIs as JSON. ListAPIs declares the query
 * parameters and chains two actions, the address guard and then listAPIs, which reads the typed
 * parameters from the bag. listAPIs either merges the tags of all specs into one object or narrows
 * the specs by path, method and tags. exampleReply only feeds the endpoint's own description.
 */
#include "ziv/api/manifest.h"

#include <set>

#include "vow/text.h"
#include "ziv/actors.h"
#include "ziv/param/param.h"
#include "ziv/spec.h"

namespace ziv {

namespace {

// The one illustrative description that the listing's example reply carries.
Reply exampleReply() {
  ApiSpec s;
  s.Tags = {{"category1", {"tag1", "tag2"}}};
  s.Endpoint = "/api/endpoint";
  s.Method = "GET";
  s.Help = {"Describe API usage"};
  s.Params = {ParamSpec{std::string(), "city", "string", {{"describe param rules"}}, {"describe param"}, true}};
  boost::json::array data{"data returned", "can be any format", "supported by JSON"};
  s.Output = {DescribeReply(Reply(200).WithData(boost::json::value(data)).WithHelp("describe output data"))};
  return Reply(200).WithData(ToJSON(std::vector<ApiSpec>{s})).WithHelp("List of APIs");
}

// One item of the tags parameter. "category1:tag1" matches specs that list tag1 under category1,
// while "category1:" with no value matches specs that have no tags in that category.
struct tagFilter {
  std::string category;
  std::string value;

  bool Matches(const ApiSpec& s) const {
    auto it = s.Tags.find(category);
    if (value.empty()) return it == s.Tags.end() || it->second.empty();
    if (it == s.Tags.end()) return false;
    return std::find(it->second.begin(), it->second.end(), value) != it->second.end();
  }
};

handler::ActionResult listAPIs(Args& bag, platform::ResponseWriter&, platform::Request&) {
  const PrinterPtr& printer = bag.Localizer();
  if (arg::Get<bool>(bag, "tagsonly")) {
    // The inner set removes duplicates and sorts: specs with tags x, y and y, z in one category
    // give x, y, z.
    std::map<std::string, std::set<std::string>, std::less<>> all;
    for (const ApiSpec& s : Specs("", "", printer)) {
      for (const auto& [category, values] : s.Tags) all[category].insert(values.begin(), values.end());
    }
    boost::json::array list;
    // Without any tags the data stays an empty array instead of an array holding one empty object.
    if (!all.empty()) {
      tagOnly t;
      for (const auto& [category, values] : all) t.Tags[category].assign(values.begin(), values.end());
      list.push_back(ToJSON(t));
    }
    return Reply(200).WithData(boost::json::value(std::move(list)));
  }

  std::string endpoint = arg::Get<std::string>(bag, "endpoint");
  std::string method = arg::Get<std::string>(bag, "method");
  auto [tags, err] = arg::GetCSV<std::string>(bag, "tags");
  vow::Assert(err);
  std::vector<tagFilter> filters;
  for (const std::string& item : tags) {
    // Splits at the first colon, so "a:b:c" means category "a" and value "b:c". The category is
    // lower-cased by Key, but the value keeps its case and must match exactly.
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
      // An item without a colon looks in the category with the empty name. GetCSV keeps empty
      // items, so "x,,y" also adds a filter that matches specs with no tags there.
      filters.push_back({"", std::string(vow::TrimSpace(item))});
    } else {
      filters.push_back({arg::Key(item.substr(0, colon)),
                         std::string(vow::TrimSpace(std::string_view(item).substr(colon + 1)))});
    }
  }

  std::vector<ApiSpec> specs = Specs(endpoint, method, printer);
  if (!filters.empty()) {
    // Filters are alternatives: a spec stays when at least one of them matches.
    std::erase_if(specs, [&](const ApiSpec& s) {
      return std::none_of(filters.begin(), filters.end(), [&](const tagFilter& f) { return f.Matches(s); });
    });
  }
  if (specs.empty()) return Reply(404).WithHelp("No matching endpoint");
  return Reply(200).WithData(ToJSON(specs));
}

}  // namespace

// The guard has to stay ahead of listAPIs in the action list, because listAPIs itself does not
// check where a request comes from.
std::shared_ptr<api::API> ListAPIs(std::string_view path, NetRangePtr range) {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(0, "/");
  auto h = handler::GET()
               .WithParams(param::New<std::string>("endpoint").WithHelp("API Path").WithCheckers(
                               param::TextHasPrefix("/").WithHelp("Must start with `/`")),
                           param::New<std::string>("method").WithHelp("HTTP Method").WithCheckers(
                               param::TextIsOneOf({"GET", "POST", "DELETE"})
                                   .WithHelp("GET/POST/DELETE (case-insensitive)")),
                           param::New<std::string>("tags").WithHelp("Filter tags (CSV)"),
                           param::New<bool>("tagsonly").WithHelp("Get all tags only (ignore other params)"))
               .WithHelp("List of available APIs")
               .WithReplySpec(exampleReply())
               .WithActions(AllowRemoteFrom(std::move(range), Forwarded::kHonour), listAPIs);
  return api::New(p)->EnableGZIP()->WithHandlers(std::move(h));
}

}  // namespace ziv
