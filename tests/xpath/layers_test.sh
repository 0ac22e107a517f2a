#!/usr/bin/env bash
# The document library calls downwards only. xml/ lies below xpath/: no
# file of xml/ includes a header of xpath/, and no object of xml/ needs a name
# that an object of xpath/ defines. Inside xpath/: path (steps and their
# storage), then syntax and evaluation side by side, then query (the entry
# points); for each object, nm -u must name nothing that an object on its own
# level or above defines.
# Usage: layers_test.sh NM SOURCE_DIR OBJECT...   (the objects of the document library)
set -euo pipefail
nm_tool=$1
source_dir=$2
shift 2
status=0

if includes=$(grep -n '#include "xpath/' "$source_dir"/xml/*.h "$source_dir"/xml/*.cpp); then
  echo "xml/ includes headers of xpath/, which is built on it:"
  echo "$includes" | sed "s|^$source_dir/|  |"
  status=1
else
  echo "xml/: no include of xpath/"
fi
xml_objects=()
xpath_objects=()
for o in "$@"; do
  case $o in
    */xpath/*.cpp.o | */xpath/*.cpp.obj) xpath_objects+=("$o") ;;
    *.cpp.o | *.cpp.obj) xml_objects+=("$o") ;;
  esac
done
(( ${#xml_objects[@]} > 0 && ${#xpath_objects[@]} > 0 )) || { echo "no objects of xml/ or xpath/"; exit 1; }
xpath_defined=$("$nm_tool" --defined-only -g "${xpath_objects[@]}" | awk 'NF > 1 {print $NF}' | sort -u)
for o in "${xml_objects[@]}"; do
  calls=$(comm -12 <("$nm_tool" -u "$o" | awk '{print $NF}' | sort -u) <(echo "$xpath_defined"))
  if [[ -n $calls ]]; then
    echo "xml/$(basename "${o%%.cpp.o*}").cpp calls up into xpath/:"
    echo "$calls" | sed 's/^/  /'
    status=1
  fi
done
(( status == 0 )) && echo "xml/: ${#xml_objects[@]} objects, none needs a name of xpath/"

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
