#!/usr/bin/env bash
# The tool as a shell user has it after an install into PREFIX: it runs
# without LD_LIBRARY_PATH, `man` shows tessavo(1), bash and fish complete
# commands, options, driver values and the emulator's options, zsh loads its
# completion, and each completion offers every option the help names.
# Usage: tests/package/shell_test.sh PREFIX   (the tool in PREFIX/bin, data in PREFIX/share)
set -uo pipefail
prefix=${1:?usage: shell_test.sh PREFIX}
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

tool=$prefix/bin/tessavo
out=$(env -u LD_LIBRARY_PATH TESSAVO_TIME_SCALE=0.1 "$tool" --driver sim:gen=old identify 2>&1)
if [ $? -eq 0 ] && grep -q "KAVLO" <<<"$out"; then
  ok "the installed tool identifies the emulator without LD_LIBRARY_PATH"
else
  echo "$out"
  fail "the installed tool, without LD_LIBRARY_PATH"
fi

# A run path, if any, is relative to the tool: no folder of the build machine.
runpath=$(readelf -d "$tool" 2>/dev/null | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
case ":$runpath:" in
  *:/*) fail "the tool's run path names a folder of the build machine: $runpath" ;;
  *) ok "the tool's run path: ${runpath:-none}" ;;
esac

page=$(ls "$prefix"/share/man/man1/tessavo.1* 2>/dev/null | head -n 1)
if [ -z "$page" ]; then
  fail "no man page in $prefix/share/man/man1"
else
  text=$(MANPAGER=cat MANWIDTH=100 man -l "$page" 2>&1)
  # The page carries the tool's help: its options, and each command's own.
  missing=""
  for want in "tessavo - talk to the Kavlo" "--driver VALUE" "COMMANDS" "Usage: tessavo upload" "--verify" \
              "Usage: tessavo sim" "fault=KIND"; do
    grep -qF -- "$want" <<<"$text" || missing="$missing '$want'"
  done
  [ -z "$missing" ] && ok "man shows tessavo(1) ($(wc -l <<<"$text") lines)" || fail "the man page lacks$missing"
  # SEE ALSO names the guide and the examples: they are installed beside.
  guide=$(ls "$prefix"/share/doc/*/host-guide.md 2>/dev/null | head -n 1)
  source_text=$(zcat -f "$page" | sed 's/\\-/-/g')
  if [ -n "$guide" ] && [ -f "$(dirname "$guide")/examples/c/download.c" ] &&
     grep -qF "doc/$(basename "$(dirname "$guide")")/" <<<"$source_text"; then
    ok "SEE ALSO names what is installed: ${guide#"$prefix"/} and the examples beside it"
  else
    fail "SEE ALSO names a guide and examples that are not installed in $prefix/share/doc"
  fi
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] && ok "groff reads the page without warnings" || fail "groff warns: $warnings"
fi

completion=$prefix/share/bash-completion/completions/tessavo
if [ ! -f "$completion" ]; then
  fail "no bash completion in $prefix/share/bash-completion/completions"
else
  # Each case: the line typed so far, and what the completion must offer.
  # Run with and without bash-completion's helpers loaded.
  cases=(
    "tessavo ide|identify"
    "tessavo |list identify download upload decode encode convert show sim doctor help"
    "tessavo upload db.imp --ver|--verbose --version --verify"
    "tessavo --driver=sim show x.bin --j|--json"
    "tessavo --driver s|sim sim:"
    "tessavo --driver sim:gen=old,fau|sim:gen=old,fault="
    "tessavo --driver sim:fault=cor|sim:fault=corrupt"
    "tessavo sim --pty ge|gen="
    "tessavo help dow|download"
  )
  for helpers in "" /usr/share/bash-completion/bash_completion; do
    [ -n "$helpers" ] && [ ! -f "$helpers" ] && continue
    for c in "${cases[@]}"; do
      line=${c%%|*} want=${c#*|}
      # The reply as the user would see it: bash replaces the word after the
      # last ':' or '=', so the part before it is put back here.
      got=$(LINE="$line" HELPERS="$helpers" COMPLETION="$completion" bash --norc -c '
        [ -n "$HELPERS" ] && . "$HELPERS"
        . "$COMPLETION"
        COMP_LINE=$LINE COMP_POINT=${#LINE}
        read -ra COMP_WORDS <<<"$LINE"; [[ $LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        cur=${COMP_WORDS[COMP_CWORD]} tail=${COMP_WORDS[COMP_CWORD]}
        tail=${tail##*[:=]}
        _tessavo tessavo "$cur" "${COMP_WORDS[COMP_CWORD - 1]}"
        for r in "${COMPREPLY[@]}"; do printf "%s " "${cur:0:${#cur}-${#tail}}$r"; done' 2>&1)
      if [ "${got% }" != "$want" ]; then
        fail "completion of '$line'${helpers:+ with bash-completion}: '${got% }', not '$want'"
      fi
    done
  done
  [ $failures -eq 0 ] && ok "bash completion: ${#cases[@]} cases, with and without bash-completion"
fi

# Every option the tool's help names, and every emulator option, is offered
# by each completion: a new option without its completion fails here.
tool_words=$("$tool" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p')
for c in list identify download upload decode encode convert show sim doctor; do
  tool_words="$tool_words $("$tool" "$c" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p')"
done
sim_keys=$("$tool" sim --help | sed -n '/^Options: key=value/,/^Fault kinds/p' | grep -o '^  [a-z][a-z-]*[=[]' | tr -d ' =[' | sort -u)
for file in "$prefix/share/bash-completion/completions/tessavo" "$prefix"/share/zsh/*/_tessavo \
            "$prefix/share/fish/vendor_completions.d/tessavo.fish"; do
  if [ ! -f "$file" ]; then
    fail "no completion $file"
    continue
  fi
  missing=""
  for w in $tool_words; do
    # fish names long options without their dashes (-l driver).
    grep -q -- "$w\b" "$file" || grep -q -- "-l ${w#--}\b" "$file" || missing="$missing $w"
  done
  for k in $sim_keys; do
    grep -q "\b$k\b" "$file" || missing="$missing sim:$k"
  done
  [ -z "$missing" ] && ok "$(basename "$file"): every option of the help ($(wc -w <<<"$tool_words") words, $(wc -w <<<"$sim_keys") emulator options)" ||
    fail "$file lacks$missing"
done

# zsh and fish, where they are installed, load their completion and answer.
zsh_file=$(ls "$prefix"/share/zsh/*/_tessavo 2>/dev/null | head -n 1)
if ! command -v zsh >/dev/null; then
  echo "skipped: zsh is not installed (scripts/setup.sh installs it)"
elif [ -n "$zsh_file" ]; then
  if zsh -n "$zsh_file" && out=$(ZSH_FILE=$zsh_file zsh -f -c '
      fpath=("${ZSH_FILE:h}" $fpath); autoload -Uz compinit; compinit -u -D
      autoload -Uz +X _tessavo && print loaded' 2>&1) && [ "$out" = loaded ]; then
    ok "zsh loads _tessavo"
  else
    fail "zsh does not load $zsh_file: $out"
  fi
  # An interactive zsh on a pseudo-terminal (zpty) is given the line and a
  # TAB; compadd, wrapped, writes the matches it is handed to a file. The
  # command typed after the TAB runs only once the completion is done.
  driver=$(mktemp)
  cat >"$driver" <<'ZSH'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='>'; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >> $2; builtin compadd \"\$@\"; }"
zpty -w -n z "$3"$'\t'
for i in {1..300}; do [[ -s $2 ]] && break; sleep 0.1; done
zpty -w z $'\C-e\C-u'"print done > $2.done"
for i in {1..300}; do [[ -e $2.done ]] && break; sleep 0.1; done
zpty -d z
ZSH
  # Each case: the line typed so far, and the matches (without the part of
  # the word before them).
  cases=(
    "tessavo ide|identify"
    "tessavo |convert decode doctor download encode help identify list show sim upload"
    "tessavo --no-c|--no-cache"
    "tessavo upload db.imp --ver|--verbose --verify --version"
    "tessavo --driver s|sim sim:"
    "tessavo --driver sim:gen=o|old"
    "tessavo --driver=sim:gen=old,fau|fault"
    "tessavo --driver sim:fault=cor|corrupt"
    "tessavo show x.bin --j|--json"
    "tessavo help dow|download"
  )
  bad=0
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    hits=$(mktemp -u)
    timeout 60 zsh -f "$driver" "$(dirname "$zsh_file")" "$hits" "$line" >/dev/null 2>&1
    got=$(sort -u "$hits" 2>/dev/null | grep -v '^$' | tr '\n' ' ')
    rm -f "$hits" "$hits.done"
    if [ "${got% }" != "$want" ]; then
      fail "zsh completion of '$line': '${got% }', not '$want'"
      bad=1
    fi
  done
  rm -f "$driver"
  [ $bad -eq 0 ] && ok "zsh completion: ${#cases[@]} cases"
fi
fish_file=$prefix/share/fish/vendor_completions.d/tessavo.fish
if ! command -v fish >/dev/null; then
  echo "skipped: fish is not installed (scripts/setup.sh installs it)"
elif [ -f "$fish_file" ]; then
  cases=(
    "tessavo ide|identify"
    "tessavo |convert decode doctor download encode help identify list show sim upload"
    "tessavo upload db.imp --ver|--verbose --verify --version"
    "tessavo --no-c|--no-cache"
    "tessavo --driver s|sim sim:"
    "tessavo --driver=sim:gen=old,fau|--driver=sim:gen=old,fault="
    "tessavo --driver sim:fault=cor|sim:fault=corrupt"
    "tessavo sim --pty ge|gen="
    "tessavo help dow|download"
  )
  bad=0
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    got=$(FILE=$fish_file LINE=$line fish -N -c 'source $FILE; complete -C $LINE' 2>&1 | cut -f1 | sort | tr '\n' ' ')
    if [ "${got% }" != "$want" ]; then
      fail "fish completion of '$line': '${got% }', not '$want'"
      bad=1
    fi
  done
  [ $bad -eq 0 ] && ok "fish completion: ${#cases[@]} cases"
fi

[ $failures -eq 0 ]
