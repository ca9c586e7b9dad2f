// The caption preview: a small PNG drawn by ffmpeg, cached per combination of choices.
#include "http_util.hpp"
#include "media.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace refsvc {

namespace fs = std::filesystem;

namespace {

// Makes a value fit for a file name: "bold/red" becomes "bold_red", an empty value becomes
// "default", and the result is cut to 40 characters. Different values can end up equal, so this is
// not used as the cache key.
std::string safe_key(const std::string& v) {
    std::string out;
    for (char c : v)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return out.empty() ? "default" : out.substr(0, 40);
}

class PreviewCache {
  public:
    // The PNG bytes for a look; made once per look.
    std::optional<std::string> get(const Look& look, const std::string& caption,
                                   const fs::path& dir, std::string& error) {
        // Built from the raw values, and it includes the caption, so a changed caption text is
        // drawn anew.
        const std::string key =
            look.layout + "|" + look.style + "|" + look.font + "|" + look.position + "|" + caption;
        // Held while drawing as well: a second request for the same look waits and gets the cached
        // bytes, and made_.size() cannot change before the file name is used.
        std::lock_guard lock(mutex_);
        if (const auto it = made_.find(key); it != made_.end())
            return it->second;
        fs::create_directories(dir);
        // The count at the end separates looks whose cleaned names are equal: "a/b" and "a_b" both
        // give "a_b", but get different numbers once the first is cached.
        const fs::path out =
            dir / (safe_key(look.layout) + "_" + safe_key(look.style) + "_" + safe_key(look.font) +
                   "_" + safe_key(look.position) + "_" + std::to_string(made_.size()) + ".png");
        const MediaResult r = make_preview(out, look, caption, dir);
        // A failure is not cached, so the next request for this look tries again and may reuse the
        // same file name.
        if (!r.ok) {
            error = r.error;
            return std::nullopt;
        }
        std::ifstream in(out, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Later requests are answered from these bytes, without reading the file again.
        made_[key] = bytes.str();
        return made_[key];
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> made_;
};

std::string pick(const std::vector<std::string>& keys, const std::string& asked,
                 const std::string& fallback) {
    return offered(keys, asked) ? asked : fallback;
}

} // namespace

void add_preview_routes(httplib::Server& srv, Service& svc) {
    // Shared with the handler, which keeps the cache alive after this function returns.
    auto cache = std::make_shared<PreviewCache>();
    srv.Get("/api/preview.png", [&svc, cache](const httplib::Request& req, httplib::Response& res) {
        const Options opts = svc.settings.get();
        std::string pos = req.get_param_value("pos");
        // Values outside the offered choices are replaced before the cache sees them, so arbitrary
        // query text does not create new entries.
        if (pos != "top" && pos != "middle" && pos != "bottom")
            pos = "auto";
        const Look look{pick(opts.layouts, req.get_param_value("layout"), opts.default_layout),
                        pick(opts.styles, req.get_param_value("style"), opts.default_style),
                        pick(opts.fonts, req.get_param_value("font"), opts.default_font), pos};
        // The style "none" is drawn with an empty caption, whatever text is configured.
        const std::string caption = look.style == "none" ? "" : opts.caption_text;
        std::string error;
        const auto png = cache->get(look, caption, svc.data_dir / "previews", error);
        if (!png) {
            reply_error(res, 500, "could not draw the preview: " + error);
            return;
        }
        res.set_content(*png, "image/png");
    });
}

} // namespace refsvc
