# The data the board's checks send (POSIX sh): one generator for both
# sides, so that what the host's end of the device adapter sends and what
# the board compares it with are the same bytes by construction. The board
# sources it (harness.sh), and so does the host's sh (host.py).
# make_data KIND COUNT:
#   lines N    N lines "NNNNNN ABC...xyz0123456789\n" (70 bytes each)
#   bytes 256  every byte value 0..255 once, in order
#   keys 255   every byte value but '%' (the escape code), in order
# and what a port with output processing as after boot (onlcr) puts on the
# wire for them: lines_on_wire N, keys_on_wire 255 (each LF as CR LF).
make_data() {
  case $1 in
    lines | lines_on_wire)
      end='\n'
      [ "$1" = lines_on_wire ] && end='\r\n'
      awk -v n="$2" -v end="$end" 'BEGIN { for (i = 0; i < n; i++) printf "%06d ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" end, i }'
      ;;
    bytes | keys | keys_on_wire)
      # One printf of octal escapes, built without a process per byte.
      format=
      i=0
      while [ $i -lt 256 ]; do
        if [ "$1" = keys_on_wire ] && [ $i -eq 10 ]; then
          format="$format\\r\\n"
        elif [ "$1" = bytes ] || [ $i -ne 37 ]; then
          format="$format\\$((i / 64))$((i / 8 % 8))$((i % 8))"
        fi
        i=$((i + 1))
      done
      printf "$format"
      ;;
  esac
}
