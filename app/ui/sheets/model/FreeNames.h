#pragma once

#include <functional>
#include <string>

#include "common/StoredRead.h"

namespace brennix {

class BrennixManager;
class TemplateManager;

// Draws names with `draw` until `taken` says one is free. After `maxDraws` taken draws, " 2",
// " 3", ... is appended to the last draw until that is free.
std::string drawFreeName(const std::function<std::string()>& draw,
                         const std::function<bool(const std::string&)>& taken,
                         int maxDraws = 1600);

// A random machine name (or one from `draw` when given) that no machine of the library has.
std::string freeMachineName(const BrennixManager& library,
                            const std::function<std::string()>& draw = {});

// A random template name (or one from `draw` when given) that no template has, or why the
// template list does not read (then no name is free for certain).
common::StoredRead<std::string> freeTemplateName(const TemplateManager& templates,
                                                 const std::function<std::string()>& draw = {});

}  // namespace brennix
