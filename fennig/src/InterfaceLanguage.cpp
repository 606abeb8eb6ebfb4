/*
 * Holds the tray's interface start settings, built once at static initialisation, and passes them
 * with the translator to qtstart::StartLanguage, whose result is the language read.
 */
#include "InterfaceLanguage.h"

#include "QtStart/InterfaceStart.h"

namespace fennig {

const qtstart::InterfaceStart kInterface = qtstart::InterfaceStart("fennig_ZH.qm")
                                               .Missing("translation fennig_ZH.qm not loaded")
                                               .LogLanguage()
                                               .LogStyles()
                                               .Font();

std::string SetLanguage(QTranslator& translator) {
    return qtstart::StartLanguage(translator, kInterface);
}

}  // namespace fennig
