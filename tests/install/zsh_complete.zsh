# Completes lines in a real interactive zsh: each line is typed with a TAB and run, and a
# `corvane` function stands in for the program, printing the words that completion left.
#
# usage: zsh -f zsh_complete.zsh <directory holding _corvane> <line>...
# Prints one "GOT:<words>:END" per line, in order. CORVANE_CONFIG passes through.
zmodload zsh/zpty || exit 1
fdir=$1
shift
zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)fdir} \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z "corvane() { print -r -- \"GOT\"\":\$*:END\" }"
for line in "$@"; do
  zpty -w -n z "$line"$'\t\n'
done
zpty -w z "exit"
out=""
while zpty -r z chunk; do out+=$chunk; done
print -r -- "${out//$'\r'/}" | grep -a -o 'GOT:.*:END'
