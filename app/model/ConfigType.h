#pragma once

namespace brennix {

// Which kind of bundle a configuration editor works on. It has no text and is never stored.
// (`template` is a keyword, hence `template_`.)
enum class ConfigType { virtualMachine, template_, snapshot };

}  // namespace brennix
