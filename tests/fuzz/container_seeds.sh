#!/bin/sh
# Makes the container fuzzer's seeds in $1 with Debian's own tools: a small FAT floppy and small
# archives of each kind, each after the byte that picks its reader (0: FAT, 1: libarchive). A
# missing tool only leaves its seed out.
set -u
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/f/SUB"
cd "$work/f" || exit 1
printf 'hello\r\n' > A.TXT
printf 'a list\r\n' > TALYLIST.CRC
head -c 3000 /dev/zero | tr '\0' 'z' > Z.DAT
printf 'in\r\n' > SUB/IN.TXT
seed() { # selector file name
  [ -s "$2" ] && { printf "\\$1"; cat "$2"; } > "$out/$3"
}
export MTOOLS_SKIP_CHECK=1
if mkfs.fat -C ../fd.img 160 >/dev/null 2>&1; then
  mcopy -i ../fd.img A.TXT TALYLIST.CRC Z.DAT :: && mmd -i ../fd.img ::SUB && mcopy -i ../fd.img SUB/IN.TXT ::SUB/
  seed 000 ../fd.img fat12
fi
zip -qr ../a.zip . 2>/dev/null && seed 001 ../a.zip zip
tar cf ../a.tar . 2>/dev/null && seed 001 ../a.tar tar
tar czf ../a.tgz . 2>/dev/null && seed 001 ../a.tgz tgz
lha aq ../a.lzh A.TXT Z.DAT SUB >/dev/null 2>&1 && seed 001 ../a.lzh lzh
7z a -bd ../a.7z . >/dev/null 2>&1 && seed 001 ../a.7z 7z
gcab -c ../a.cab A.TXT Z.DAT >/dev/null 2>&1 && seed 001 ../a.cab cab
exit 0
