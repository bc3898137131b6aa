// SPDX-License-Identifier: Apache-2.0
// Writes the lentora program's man page and its bash completion from the parser's option table
// and the help texts, so that neither can list an option the program does not take or miss one
// it does. Run by the build: lentora_docs man FILE, lentora_docs bash FILE.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "programs/lentora/args.h"
#include "programs/lentora/compression.h"
#include "programs/lentora/help.h"

namespace {

using namespace lentora::cli;

/// Text for roff: backslashes and hyphens escaped, and a line starting with a control character
/// ('.' or '\'') kept as text.
std::string Roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

std::string CommandList(const std::vector<Command>& commands) {
    std::string text;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (i > 0) text += i + 1 == commands.size() ? " and " : ", ";
        text += CommandName(commands[i]);
    }
    return text;
}

std::string ManPage() {
    std::string page = ".TH LENTORA 1 \"\" \"" +
                       Roff(VersionText().substr(0, VersionText().size() - 1)) +
                       "\" \"User Commands\"\n";
    page += ".SH NAME\nlentora \\- introduce or remove lens distortion in images and sequences\n";
    page += ".SH SYNOPSIS\n.nf\n";
    for (Command c : AllCommands())
        page += "\\fBlentora " + std::string(CommandName(c)) + "\\fR ...\n";
    page += "\\fBlentora\\fR \\-\\-help | \\-\\-version\n.fi\n";
    page += ".SH DESCRIPTION\n.nf\n" + Roff(ProgramHelp()) + ".fi\n";
    page += ".SH COMMANDS\n";
    for (Command c : AllCommands()) {
        page += ".SS " + std::string(CommandName(c)) + "\n.nf\n" + Roff(CommandHelp(c)) + ".fi\n";
    }
    page +=
        ".SH OPTIONS\nEvery option of the command line, with the commands that take it "
        "(lentora submit passes render's options on to the render of each task).\n";
    for (const OptionDescription& o : DescribeOptions()) {
        page += ".TP\n.B \\-\\-" + Roff(o.name);
        if (o.value) page += o.value_optional ? "[=\\fIVALUE\\fR]" : " \\fIVALUE\\fR";
        page += "\n" + Roff(CommandList(o.commands));
        if (!o.choices.empty()) {
            std::string values;
            for (std::string_view v : o.choices)
                values += (values.empty() ? "" : ", ") + std::string(v);
            page += "; values: " + Roff(values);
        }
        page += "\n";
    }
    page += ".SH SEE ALSO\n\\fBoiiotool\\fR(1), \\fBffmpeg\\fR(1)\n";
    return page;
}

std::string Words(const std::vector<std::string_view>& words) {
    std::string text;
    for (std::string_view w : words) text += (text.empty() ? "" : " ") + std::string(w);
    return text;
}

std::string BashCompletion() {
    std::vector<std::string_view> commands;
    for (Command c : AllCommands()) commands.push_back(CommandName(c));
    const std::vector<OptionDescription> options = DescribeOptions();
    // The command alternatives of a case pattern: "render|info|...".
    std::string alternatives;
    for (std::string_view c : commands) {
        alternatives += (alternatives.empty() ? "" : "|") + std::string(c);
    }
    std::string s =
        "# bash completion for lentora, generated from its option table.\n"
        "_lentora() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "    local command=\"\" i option\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case \"${COMP_WORDS[i]}\" in\n"
        "            " +
        alternatives + ")\n";
    s += "                command=\"${COMP_WORDS[i]}\"\n"
         "                break\n"
         "                ;;\n"
         "        esac\n"
         "    done\n"
         "    # The value after --option=, which bash splits into three words.\n"
         "    option=\"$prev\"\n"
         "    if [[ $prev == \"=\" ]]; then\n"
         "        option=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
         "    elif [[ $cur == \"=\" ]]; then\n"
         "        option=\"$prev\"\n"
         "        cur=\"\"\n"
         "    fi\n"
         "    case \"$option\" in\n";
    for (OptionDescription o : options) {
        // The compression names are the formats' (compression.cpp), not the parser's: it
        // checks them against the output's format only when it is known.
        if (o.name == "compression") o.choices = CompressionNames();
        if (!o.choices.empty()) {
            s += "        --" + std::string(o.name) + ")\n";
            if (o.value_optional) {
                s += "            if [[ $prev != \"=\" && ${COMP_WORDS[COMP_CWORD]} != \"=\" ]]; "
                     "then option=\"\"; else\n";
            }
            s += "            COMPREPLY=($(compgen -W \"" + Words(o.choices) +
                 "\" -- \"$cur\"))\n"
                 "            return\n";
            if (o.value_optional) s += "            fi\n";
            s += "            ;;\n";
        } else if (o.value && !o.value_optional) {
            s += "        --" + std::string(o.name) + ")\n";
            if (o.name == "module" || o.name == "opencv") {
                s += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
            } else {
                s += "            COMPREPLY=()\n";
            }
            s += "            return\n            ;;\n";
        }
    }
    s += "    esac\n"
         "    if [[ -z $command ]]; then\n"
         "        COMPREPLY=($(compgen -W \"" +
         Words(commands) +
         " --help --version --module\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n"
         "    if [[ $cur == -* ]]; then\n"
         "        local options=\"\"\n"
         "        case \"$command\" in\n";
    for (Command c : AllCommands()) {
        std::vector<std::string> names;
        for (const OptionDescription& o : options) {
            const Command shown = c == Command::kSubmit ? Command::kNone : c;
            for (Command taker : o.commands) {
                if (taker == shown) names.push_back("--" + std::string(o.name));
            }
        }
        if (c == Command::kSubmit) names = {"--help", "--tasks", "--wait"};
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : " ") + n;
        s += "            " + std::string(CommandName(c)) + ") options=\"" + list + "\" ;;\n";
    }
    s += "        esac\n"
         "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _lentora lentora\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "man" && std::string_view(argv[1]) != "bash")) {
        std::fprintf(stderr, "usage: lentora_docs man|bash FILE\n");
        return 2;
    }
    const std::string text = std::string_view(argv[1]) == "man" ? ManPage() : BashCompletion();
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "lentora_docs: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
