#!/bin/bash
# Makes the Cyrillic faces of the web client's typeface stack, kept in
# internal/webmail/ui/fonts/. Space Grotesk (the npm package
# @fontsource/space-grotesk, latin and latin-ext) has no Cyrillic letters;
# they come from Inter, a grotesque with Cyrillic, as packaged by Debian
# (fonts-inter, SIL Open Font License 1.1), cut down to the Cyrillic range
# of Russian and Ukrainian with fonttools' pyftsubset.
#
#   apt-get install fonts-inter fonttools python3-brotli && scripts/font-subsets.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=internal/webmail/ui/fonts
src=/usr/share/fonts/opentype/inter
range='U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116'
for pair in 400:Regular 500:Medium 600:SemiBold 700:Bold; do
  weight=${pair%%:*}
  pyftsubset "$src/Inter-${pair#*:}.otf" --unicodes="$range" --layout-features='kern,liga,calt,locl' \
    --flavor=woff2 --no-hinting --desubroutinize --output-file="$out/inter-cyrillic-$weight.woff2"
done
cp /usr/share/doc/fonts-inter/copyright "$out/inter-cyrillic.LICENSE"
ls -l "$out"
