// The tray's interface language, from lang_config.ini.
#pragma once

#include <string>

class QTranslator;

namespace fennig {

// Reads "Language/lang"; when it is exactly "zh_CN" loads fennig_ZH.qm from
// the translations folder into translator, and installs translator in every
// case (an empty one changes nothing). Returns the language read.
std::string SetLanguage(QTranslator& translator);

}  // namespace fennig
