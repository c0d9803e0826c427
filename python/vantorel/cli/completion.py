"""`completion`: bash and zsh scripts written from the parser itself, so they never drift."""

from __future__ import annotations

import argparse
import re
import shlex
from dataclasses import dataclass, field
from typing import IO

from vantorel.cli.common import PROGRAM, Commands

SHELLS = ("bash", "zsh")


@dataclass
class Option:
    names: list[str]
    help: str
    takes_value: bool
    choices: list[str] | None


@dataclass
class Command:
    name: str
    help: str
    options: list[Option] = field(default_factory=list)
    # Positional arguments in order: (metavar, choices, repeated)
    positionals: list[tuple[str, list[str] | None, bool]] = field(default_factory=list)


def _choices(action: argparse.Action) -> list[str] | None:
    return [str(choice) for choice in action.choices] if action.choices is not None else None


def _described(parser: argparse.ArgumentParser, name: str, help_text: str) -> Command:
    command = Command(name, help_text)
    for action in parser._actions:
        if action.help == argparse.SUPPRESS or isinstance(action, argparse._SubParsersAction):
            continue
        if action.option_strings:
            command.options.append(Option(list(action.option_strings), action.help or "",
                                          action.nargs != 0, _choices(action)))
        else:
            metavar = action.metavar if isinstance(action.metavar, str) else action.dest
            command.positionals.append((metavar, _choices(action), action.nargs in ("+", "*")))
    return command


def describe(parser: argparse.ArgumentParser) -> tuple[Command, list[Command]]:
    """The program's own options, and each command with its options and arguments."""
    top = _described(parser, PROGRAM, parser.description or "")
    commands: list[Command] = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {choice.dest: choice.help or "" for choice in action._choices_actions}
            for name, sub in action.choices.items():
                commands.append(_described(sub, name, helps.get(name, "")))
    return top, commands


def _words(names: list[str]) -> str:
    return shlex.quote(" ".join(names))


def bash_script(parser: argparse.ArgumentParser) -> str:
    top, commands = describe(parser)
    function = f"_{PROGRAM}"
    skip = [name for option in top.options if option.takes_value for name in option.names]
    cases = []
    for command in commands:
        values = []
        for option in command.options:
            if option.takes_value:
                # No choices: nothing here, so bash falls back to file names.
                reply = (f'COMPREPLY=($(compgen -W {_words(option.choices)} -- "$cur"))'
                         if option.choices else "COMPREPLY=()")
                values.append(f"                {'|'.join(option.names)}) {reply}; return ;;")
        flags = [name for option in command.options for name in option.names]
        lines = [f"        {command.name})"]
        if values:
            lines += ['            case "$prev" in', *values, "            esac"]
        lines.append(f'            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W {_words(flags)}'
                     ' -- "$cur")); return; fi')
        chosen = [choices for _, choices, _ in command.positionals if choices]
        if chosen:
            lines.append(f'            COMPREPLY=($(compgen -W {_words(chosen[0])} -- "$cur"))')
        lines.append("            ;;")
        cases.append("\n".join(lines))
    global_flags = [name for option in top.options for name in option.names]
    skip_case = (f"            {'|'.join(skip)}) i=$((i + 1)) ;;\n" if skip else "")
    return f"""# bash completion for {PROGRAM}; load with: source <({PROGRAM} completion bash)
{function}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}" cmd="" i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${{COMP_WORDS[i]}}" in
{skip_case}            -*) ;;
            *) cmd="${{COMP_WORDS[i]}}"; break ;;
        esac
    done
    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W {_words(global_flags)} -- "$cur"))
        else
            COMPREPLY=($(compgen -W {_words([c.name for c in commands])} -- "$cur"))
        fi
        return
    fi
    case "$cmd" in
{chr(10).join(cases)}
    esac
}}
complete -o bashdefault -o default -F {function} {PROGRAM}
"""


def _zsh_text(text: str) -> str:
    """Help text inside a single-quoted _arguments spec: no quotes, brackets or colons."""
    text = re.sub(r"\s+", " ", text).replace("'", "'\\''")
    return text.replace("[", "(").replace("]", ")").replace(":", "\\:")


def _zsh_value(option: Option) -> str:
    if not option.takes_value:
        return ""
    if option.choices:
        return f":value:({' '.join(option.choices)})"
    return ":value:_files"


def _zsh_option(option: Option) -> str:
    spec = f"[{_zsh_text(option.help)}]{_zsh_value(option)}"
    if len(option.names) == 1:
        return f"'{option.names[0]}{spec}'"
    exclusive = " ".join(option.names)
    return f"'({exclusive})'{{{','.join(option.names)}}}'{spec}'"


def _zsh_positional(metavar: str, choices: list[str] | None, repeated: bool) -> str:
    action = f"({' '.join(choices)})" if choices else "_files"
    return f"'{'*' if repeated else ''}:{_zsh_text(metavar.lower())}:{action}'"


def zsh_script(parser: argparse.ArgumentParser) -> str:
    top, commands = describe(parser)
    function = f"_{PROGRAM}"
    described = "\n".join(f"        '{c.name}:{_zsh_text(c.help)}'" for c in commands)
    cases = []
    for command in commands:
        specs = [_zsh_option(o) for o in command.options]
        specs += [_zsh_positional(*p) for p in command.positionals]
        cases.append(f"            {command.name}) _arguments -s \\\n                "
                     + " \\\n                ".join(specs) + " ;;")
    top_specs = " \\\n        ".join(_zsh_option(o) for o in top.options)
    return f"""#compdef {PROGRAM}
# zsh completion for {PROGRAM}; load with: source <({PROGRAM} completion zsh)
{function}() {{
    local curcontext="$curcontext" state line
    local -a commands
    commands=(
{described}
    )
    _arguments -C \\
        {top_specs} \\
        '1:command:->command' \\
        '*::argument:->argument'
    case $state in
        command) _describe command commands ;;
        argument)
            case $words[1] in
{chr(10).join(cases)}
            esac ;;
    esac
}}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    {function} "$@"
else
    compdef {function} {PROGRAM}
fi
"""


def command_completion(args: argparse.Namespace, out: IO[str]) -> int:
    from vantorel.cli.app import build_parser

    parser = build_parser()
    out.write(bash_script(parser) if args.shell == "bash" else zsh_script(parser))
    return 0


def register(commands: Commands) -> None:
    completion = commands.add("completion", command_completion,
                              "print the shell's completion script (source <(vantorel completion"
                              " bash))")
    completion.add_argument("shell", choices=SHELLS, metavar="SHELL", help="bash or zsh")
