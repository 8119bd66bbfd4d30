# A Tk window with one text widget and its input method on, for the desktop
# tests. Run by wish: wish tk_probe.tcl <title>
#
# Speaks the protocol of text_probe on stdin/stdout: "im <0|1>" (whether the
# input method is in use), "ready <xid>" once mapped, "focus" when the text
# widget gains the focus; commands "text" (answers "text <hex>", the widget's
# content as UTF-8 in hexadecimal), "clear" (answers "cleared"), "quit".
wm title . [lindex $argv 0]
text .t -width 50 -height 12
pack .t -fill both -expand 1

proc say {line} {
    puts stdout $line
    flush stdout
}

say "im [tk useinputmethods 1]"

bind .t <FocusIn> { say focus }
bind . <Map> {
    if {"%W" eq "."} {
        say "ready [expr {[wm frame .]}]"
        focus -force .t
    }
}

proc on_command {} {
    if {[gets stdin line] < 0} {
        if {[eof stdin]} { exit 0 }
        return
    }
    switch -- $line {
        text {
            binary scan [encoding convertto utf-8 [.t get 1.0 end-1c]] H* hex
            say "text $hex"
        }
        clear {
            .t delete 1.0 end
            say cleared
        }
        quit { exit 0 }
    }
}
fconfigure stdin -blocking 0 -buffering line
fileevent stdin readable on_command
