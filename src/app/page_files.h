// The application's page (HTML, CSS and JavaScript modules), built into the program: nothing is fetched at run
// time.
#pragma once

#include <string_view>
#include <vector>

namespace tv::app {

struct PageFile {
    std::string_view name;  // as the page asks for it, below "/"
    std::string_view type;  // its Content-Type
    std::string_view bytes;
};

const std::vector<PageFile>& pageFiles();

}  // namespace tv::app
