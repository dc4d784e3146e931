// Names, files and lines for code addresses that a crash recorded, looked up after
// the crash in the modules' debug information (what DbgHelp's symbol and line
// queries answer on Windows). Not for signal handlers: it reads files and allocates.
#pragma once

#include "platform/registry.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace platform {

class Symbolizer
{
public:
    struct Address
    {
        QString module;     // the module's file
        quint64 address = 0; // the address as the file has it
        QByteArray buildId; // the build id of the code that ran; empty when it had none
    };
    struct Symbol
    {
        QString function;   // readable: demangled, without its parameter list; empty when unknown
        QString file;       // empty when the debug information has no line for it
        int line = 0;
    };

    virtual ~Symbolizer() = default;
    // One answer per address. A module that cannot be read, or whose build id is not
    // the one that ran (the file was replaced since), answers nothing for its addresses.
    virtual QVector<Symbol> lookup(const QVector<Address> &addresses) = 0;
    // A symbol name as the loader gave it, made readable the same way.
    virtual QString readableName(const QByteArray &symbol) = 0;
};

inline Symbolizer &symbolizer() { return Registry<Symbolizer>::get(); }

} // namespace platform
