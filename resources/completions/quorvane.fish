# fish completion for quorvane(1)
# Copyright (c) 2026 The Quorvane authors. SPDX-License-Identifier: MIT

# One of --full, --geometry and --select; FILE is completed as a file name, fish's default.
set -l no_mode 'not __fish_seen_argument -s f -l full -s g -l geometry -s s -l select -s w -l window'
complete -c quorvane -s f -l full -n $no_mode -d 'Grab the whole primary screen'
complete -c quorvane -s g -l geometry -x -n $no_mode -d 'Grab the box WxH+X+Y of the primary screen'
complete -c quorvane -s s -l select -n $no_mode -d 'Mark the region with two clicks'
complete -c quorvane -s w -l window -n $no_mode -d 'Grab the focused window with its frame'
# The names as the command lists them, the first word of each line.
complete -c quorvane -s o -l output -x -a '(quorvane --list-outputs 2>/dev/null | string split -f1 " ")' -d 'Grab the output NAME'
complete -c quorvane -s a -l all -d 'Grab the whole desktop'
complete -c quorvane -s p -l pointer -d 'Draw the mouse pointer in'
complete -c quorvane -s L -l list-outputs -d 'List the outputs'
complete -c quorvane -s d -l delay -x -d 'Wait SECONDS before grabbing'
complete -c quorvane -s F -l format -x -a 'png bmp jpeg' -d 'Write FORMAT (png, bmp or jpeg)'
complete -c quorvane -s q -l quality -x -a '50 75 90 95 100' -d 'JPEG quality, 1 to 100 (default 90)'
complete -c quorvane -s c -l clipboard -d 'Put the grab on the clipboard'
complete -c quorvane -s h -l help -d 'Show the help and exit'
complete -c quorvane -s v -l version -d 'Show the version and exit'
