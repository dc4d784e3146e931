// Symbol and line lookups through elfutils' libdwfl, on module files read from disk
// (each at the addresses its file has, so the load bias of the crashed run does
// not matter). Names come from the symbol tables, files and lines from the DWARF
// line tables, of the file itself or of its separate debug file; C++ names are
// demangled with the compiler's own demangler.
#include "platform/symbolizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace {

// "ns::Type::run(int) const [clone .cold]" becomes "ns::Type::run": the report puts
// "()" after every name, as the Windows symbol queries name functions.
QString withoutParameters(QString name)
{
    while (name.endsWith(QLatin1Char(']'))) {
        const int clone = name.lastIndexOf(QLatin1String(" ["));
        if (clone <= 0)
            break;
        name.truncate(clone);
    }
    static const char *const qualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
    for (bool cut = true; cut;) {
        cut = false;
        for (const char *qualifier : qualifiers) {
            if (name.endsWith(QLatin1String(qualifier))) {
                name.chop(int(qstrlen(qualifier)));
                cut = true;
            }
        }
    }
    if (!name.endsWith(QLatin1Char(')')))
        return name;
    int depth = 0;
    for (int i = name.size() - 1; i > 0; --i) {
        if (name.at(i) == QLatin1Char(')'))
            ++depth;
        else if (name.at(i) == QLatin1Char('(') && --depth == 0)
            return name.left(i);
    }
    return name;
}

// One module file opened for lookups; no module when it cannot be read or is another build.
class ModuleFile
{
public:
    ModuleFile(const QString &path, const QByteArray &buildId) : m_session(dwfl_begin(&s_callbacks), &dwfl_end)
    {
        if (!m_session)
            return;
        const QByteArray file = QFile::encodeName(path);
        const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
        dwfl_report_begin(m_session.get());
        // Base 0 added to the file's own addresses: lookups take addresses as the file has them.
        Dwfl_Module *module = dwfl_report_elf(m_session.get(), name.constData(), file.constData(), -1, 0, true);
        dwfl_report_end(m_session.get(), nullptr, nullptr);
        if (!module)
            return;
        const unsigned char *bits = nullptr;
        GElf_Addr where = 0;
        const int size = dwfl_module_build_id(module, &bits, &where);
        const QByteArray found = size > 0 ? QByteArray(reinterpret_cast<const char *>(bits), size) : QByteArray();
        if (found != buildId)
            return;
        m_module = module;
    }

    platform::Symbolizer::Symbol find(quint64 address) const
    {
        platform::Symbolizer::Symbol symbol;
        if (!m_module)
            return symbol;
        if (const char *name = dwfl_module_addrname(m_module, address))
            symbol.function = readable(name);
        if (Dwfl_Line *line = ownLine(address)) {
            int number = 0;
            const char *file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
            if (file && *file && number > 0) {
                symbol.file = QFile::decodeName(file);
                symbol.line = number;
                // A compiler given a relative path names the file from its working folder.
                if (QDir::isRelativePath(symbol.file)) {
                    Dwarf_Attribute attribute;
                    const char *folder = dwarf_formstring(dwarf_attr(dwfl_linecu(line), DW_AT_comp_dir, &attribute));
                    if (folder)
                        symbol.file = QDir::cleanPath(QFile::decodeName(folder) + QLatin1Char('/') + symbol.file);
                }
            }
        }
        return symbol;
    }

    // The line entry of the address itself. The nearest entry below an address that
    // has none of its own can be another unit's: code the linker dropped keeps its
    // line rows at address 0, and those are found for the first functions of the
    // file (_start), which have no line data at all. So the unit of the entry must
    // hold the address in one of its ranges.
    Dwfl_Line *ownLine(quint64 address) const
    {
        Dwfl_Line *line = dwfl_module_getsrc(m_module, address);
        Dwarf_Addr bias = 0;
        if (!line || !dwfl_dwarf_line(line, &bias))
            return nullptr;
        Dwarf_Die *unit = dwfl_linecu(line);
        return unit && dwarf_haspc(unit, address - bias) == 1 ? line : nullptr;
    }

    static QString readable(const char *versioned)
    {
        // A symbol table of a library may name the symbol's version ("open@@GLIBC_2.2.5").
        QByteArray unversioned(versioned);
        if (unversioned.contains('@'))
            unversioned.truncate(unversioned.indexOf('@'));
        const char *symbol = unversioned.constData();
        int status = -1;
        char *demangled = symbol[0] == '_' && symbol[1] == 'Z' ? abi::__cxa_demangle(symbol, nullptr, nullptr, &status)
                                                               : nullptr;
        if (status != 0 || !demangled) {
            std::free(demangled);
            return QString::fromUtf8(symbol);
        }
        const QString name = withoutParameters(QString::fromUtf8(demangled));
        std::free(demangled);
        return name;
    }

private:
    static const Dwfl_Callbacks s_callbacks;
    std::unique_ptr<Dwfl, void (*)(Dwfl *)> m_session;
    Dwfl_Module *m_module = nullptr;
};

// Separate debug files are found by build id and debug link in the standard places.
const Dwfl_Callbacks ModuleFile::s_callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                                dwfl_offline_section_address, nullptr};

class LibdwSymbolizer : public platform::Symbolizer
{
public:
    QVector<Symbol> lookup(const QVector<Address> &addresses) override
    {
        QVector<Symbol> symbols(addresses.size());
        std::map<std::pair<QString, QByteArray>, std::unique_ptr<ModuleFile>> files;
        for (int i = 0; i < addresses.size(); ++i) {
            const Address &address = addresses.at(i);
            if (address.module.isEmpty())
                continue;
            std::unique_ptr<ModuleFile> &file = files[{address.module, address.buildId}];
            if (!file)
                file = std::make_unique<ModuleFile>(address.module, address.buildId);
            symbols[i] = file->find(address.address);
        }
        return symbols;
    }

    QString readableName(const QByteArray &symbol) override { return ModuleFile::readable(symbol.constData()); }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Symbolizer, LibdwSymbolizer)
