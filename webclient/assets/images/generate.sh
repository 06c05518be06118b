#!/usr/bin/env bash
# Regenerates the station's own theme and screen images with ImageMagick
# (Debian package "imagemagick"). The committed files are the output of this
# script; nothing here is taken from elsewhere. Text is drawn with DejaVu Sans.
set -euo pipefail
export LC_ALL=C.UTF-8
cd "$(dirname "$0")"

FONT_BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
STRIP='-depth 8 -strip -define png:exclude-chunks=date,time'

# Header strip of the classic theme, 1920 x 76: a dark band with thin diagonal
# rules and an accent line along the bottom.
rules=''
for x in $(seq -80 24 1960); do rules+="line $x,76 $((x + 60)),0 "; done
convert -size 1920x76 gradient:'#2b2b2b-#3d3d3d' -rotate 0 \
  \( -size 1920x76 xc:none -stroke 'rgba(255,255,255,0.06)' -strokewidth 2 -draw "$rules" \) \
  -composite -fill '#2568cc' -draw 'rectangle 0,72 1920,75' $STRIP topo.png

# Dark banner of the classic theme, 960 x 76: the title over a dark band.
convert -size 960x76 gradient:'#1f1f1f-#333333' \
  -fill '#2568cc' -draw 'rectangle 0,0 8,75' \
  -font "$FONT_BOLD" -pointsize 30 -fill '#ffffff' -annotate +28+44 'Vestibular ORVANE' \
  -font "$FONT" -pointsize 18 -fill '#b8c7d9' -annotate +352+44 '— Pelk' \
  -font "$FONT" -pointsize 12 -fill '#8a9bb0' -annotate +30+64 'Sistema de Correção' \
  $STRIP topoPreto.png

# Background tile of the "revista" theme, 300 x 300: soft diamonds and dots
# that repeat seamlessly.
convert -size 300x300 xc:'#f7f4f6' \
  -fill none -stroke '#ead9e2' -strokewidth 2 \
  -draw 'polygon 150,20 280,150 150,280 20,150' \
  -draw 'polygon 150,70 230,150 150,230 70,150' \
  -stroke none -fill '#e3c6d4' \
  -draw 'circle 0,0 6,0' -draw 'circle 300,0 306,0' -draw 'circle 0,300 6,300' -draw 'circle 300,300 306,300' \
  -draw 'circle 150,150 156,150' \
  -fill '#efe2e9' -draw 'circle 150,0 154,0' -draw 'circle 150,300 154,300' -draw 'circle 0,150 4,150' -draw 'circle 300,150 304,150' \
  $STRIP padronagem-fundo.png

# "Photograph" of the classic theme, 1280 x 1024: a synthetic landscape (sky,
# hills, lake) with grain, saved as JPEG.
convert -size 1280x1024 gradient:'#9ccfe0-#e9f3ef' \
  \( -size 1280x1024 plasma:'#3f8f7f-#2f6f64' -seed 7 -blur 0x18 \) \
  \( -size 1280x1024 xc:black -fill white \
     -draw 'path "M 0,560 C 220,470 420,520 640,480 C 860,440 1040,520 1280,470 L 1280,1024 L 0,1024 Z"' \) \
  -composite \
  -fill '#46a99c' -draw 'path "M 0,700 C 300,640 560,700 820,660 C 1020,630 1160,680 1280,650 L 1280,1024 L 0,1024 Z"' \
  -fill '#5fb7c9' -draw 'path "M 0,820 C 400,800 900,840 1280,810 L 1280,1024 L 0,1024 Z"' \
  -attenuate 0.25 +noise Gaussian -blur 0x1.2 \
  -quality 82 -sampling-factor 4:2:0 -strip vista2.jpg

# Page icon, 32 x 32: a rounded square in the brand's dark blue with a check mark.
convert -size 32x32 xc:none -fill '#003366' -draw 'roundrectangle 0,0 31,31 6,6' \
  -stroke '#e38210' -strokewidth 4 -fill none -draw 'polyline 8,17 14,23 24,10' \
  $STRIP icons32.png

# Card images of the in-person screen, 240 x 160: an answer booklet with a
# barcode label, and the same booklet without one.
booklet() {
  convert -size 240x160 xc:none \
    -fill '#e2e8f0' -draw 'roundrectangle 38,14 206,152 6,6' \
    -fill '#ffffff' -stroke '#94a3b8' -strokewidth 2 -draw 'roundrectangle 32,8 200,146 6,6' \
    -stroke '#cbd5e1' -strokewidth 2 \
    -draw 'line 48,34 184,34' -draw 'line 48,48 184,48' -draw 'line 48,62 150,62' \
    "$@"
}
bars=''
x=62
for w in 2 1 3 1 2 2 1 3 1 1 2 3 1 2 1 3 2 1 1 2 3 1 2 1 2 1 3; do
  bars+="rectangle $x,84 $((x + w - 1)),118 "
  x=$((x + w + 2))
done
booklet -stroke none -fill '#ffffff' -draw 'rectangle 54,78 178,132' \
  -stroke '#334155' -strokewidth 1 -fill none -draw 'rectangle 54,78 178,132' \
  -stroke none -fill '#0f172a' -draw "$bars" \
  -font "$FONT" -pointsize 9 -fill '#0f172a' -annotate +70+129 '01.02.0345.06.1.7' \
  $STRIP barcode.png
booklet -stroke '#cbd5e1' -fill none -strokewidth 2 -draw 'line 48,92 184,92' -draw 'line 48,106 184,106' \
  -draw 'line 48,120 130,120' \
  -stroke '#dc2626' -strokewidth 3 -draw 'line 150,96 180,126' -draw 'line 180,96 150,126' \
  $STRIP nobarcode.png

ls -l topo.png topoPreto.png padronagem-fundo.png vista2.jpg icons32.png barcode.png nobarcode.png
