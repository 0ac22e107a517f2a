#!/usr/bin/env bash
# The files of xpath/ call downwards only: path (steps and their storage),
# then syntax and evaluation side by side, then query (the entry points).
# For each object, nm -u must name nothing that an object on its own level
# or above defines.
# Usage: layers_test.sh NM OBJECT...   (the objects of the document library)
set -euo pipefail
nm_tool=$1
shift
declare -A level=([path]=0 [syntax]=1 [evaluation]=1 [query]=2)
declare -A object
for o in "$@"; do
  case $o in
    */xpath/*.cpp.o | */xpath/*.cpp.obj)
      name=$(basename "$o")
      name=${name%%.cpp.o*}
      [[ -n ${level[$name]+set} ]] || { echo "xpath/$name.cpp has no level here"; exit 1; }
      object[$name]=$o
      ;;
  esac
done
for name in "${!level[@]}"; do
  [[ -n ${object[$name]+set} ]] || { echo "no object for xpath/$name.cpp"; exit 1; }
done
status=0
for name in "${!object[@]}"; do
  clean=1
  needed=$("$nm_tool" -u "${object[$name]}" | awk '{print $NF}' | sort -u)
  for other in "${!object[@]}"; do
    [[ $other == "$name" ]] && continue
    (( level[$other] >= level[$name] )) || continue
    defined=$("$nm_tool" --defined-only -g "${object[$other]}" | awk '{print $NF}' | sort -u)
    calls=$(comm -12 <(echo "$needed") <(echo "$defined"))
    if [[ -n $calls ]]; then
      echo "xpath/$name.cpp calls up or across into xpath/$other.cpp:"
      echo "$calls" | sed 's/^/  /'
      status=1
      clean=0
    fi
  done
  if (( clean )); then
    echo "xpath/$name.cpp: $(echo "$needed" | grep -c .) undefined names, none from its level or above"
  fi
done
exit $status
