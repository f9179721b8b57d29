"""Renaming rows and editing a value in place, with real input, and what a restart brings back."""

from driver import (Sim, activate, center, check, column, decode_names, double_click, key, product_key,
                    profile, reg_export, screenshot, settled, type_text, wait_for)
from steps import (check_device_soon, check_wire, close_with, open_label_editor, rename_label, start_program)


def scenario_rename_and_restart():
    """Rename rows of both tables, edit a value in place, close, start again: the names are back,
    the edited value is not (nothing is sent to the device, the next connection reads it afresh)."""
    sim = Sim("COM21")
    program, r = start_program(1, profile("default"))
    activate(r)
    r = rename_label(r, "params", 0, "Modus")
    r = rename_label(r, "params", 2, "Hub")
    r = rename_label(r, "values", 2, "Position")
    # Esc in the label editor drops the new text and leaves the dialog open.
    open_label_editor(r, "params", 3)
    type_text("Verworfen")
    key("Escape")
    r = wait_for("the label editor to close", lambda x: not x["params"]["editors"], 5)
    check(program.alive(), "Esc in the label editor closed the dialog")
    check(r["params"]["rows"][3][0] == "4", "Esc in the label editor left the label %r" % r["params"]["rows"][3][0])
    screenshot("renamed")
    # The value editor: over the "Wert" cell, Esc drops the text and leaves the dialog open.
    cell = r["params"]["cellRects"][1][0]
    double_click(*center(cell))
    r = wait_for("the value editor over Wert of row 2", lambda x: len(x["params"]["editors"]) == 1, 5)
    editor = r["params"]["editors"][0]
    check(editor["text"] == "16", "the value editor holds %r, not the cell's 16" % editor["text"])
    check(abs(editor["rect"][0] - cell[0]) <= 2 and abs(editor["rect"][1] - cell[1]) <= 2,
          "the value editor is at %s, the cell at %s" % (editor["rect"], cell))
    type_text("999")
    key("Escape")
    r = wait_for("the value editor to close", lambda x: not x["params"]["editors"], 5)
    check(program.alive(), "Esc in the value editor closed the dialog")
    check(r["params"]["rows"][1][1] == "16", "Esc in the editor changed the cell to %r" % r["params"]["rows"][1][1])
    # Typing 120 and Enter puts 120 into the cell; Enter does not reach the dialog.
    double_click(*center(cell))
    wait_for("the value editor again", lambda x: len(x["params"]["editors"]) == 1, 5)
    type_text("120")
    key("Return")
    r = wait_for("120 in Wert of row 2", lambda x: x["params"]["rows"][1][1] == "120" and
                 not x["params"]["editors"], 5)
    check(program.alive(), "Enter in the value editor closed the dialog")
    # The limits and the values table open no editor.
    double_click(*center(r["params"]["cellRects"][1][1]))
    double_click(*center(r["values"]["cellRects"][0][0]))
    r = settled("after-other-cells")
    check(not r["params"]["editors"] and not r["values"]["editors"],
          "a double-click on Minimum or on a live value opened an editor")
    screenshot("edited")
    labels = ["Modus", "2", "Hub", "4", "5", "6"]
    value_labels = ["1", "2", "Position", "4"]
    check(column(r["params"], 0) == labels and column(r["values"], 0) == value_labels,
          "labels %s %s" % (column(r["params"], 0), column(r["values"], 0)))
    close_with(program, "esc", r)
    check_wire(sim, profile("default"))
    names = decode_names(product_key(reg_export("after-run1")), profile("default")["device"])
    check(names == labels + value_labels, "stored labels %s" % names)

    program, r = start_program(2, profile("default"))
    screenshot("restarted")
    r = check_device_soon(profile("default"), labels, value_labels)
    close_with(program, "close", r)
    sim.stop()
    check_wire(sim, profile("default"), 2)
    names = decode_names(product_key(reg_export("after-run2")), profile("default")["device"])
    check(names == labels + value_labels, "stored labels after the second run %s" % names)


def scenario_label_typed_at_close():
    """A label still being typed when the window's close box is clicked is stored as if Enter had
    ended it: nothing the user typed is lost at the close."""
    sim = Sim("COM21")
    program, r = start_program(1, profile("default"))
    activate(r)
    open_label_editor(r, "params", 1)
    type_text("Tempo")
    r = wait_for("Tempo in the label editor",
                 lambda x: any(e["text"] == "Tempo" for e in x["params"]["editors"]), 5)
    close_with(program, "close", r)
    sim.stop()
    names = decode_names(product_key(reg_export("after-close")), profile("default")["device"])
    expected = ["1", "Tempo", "3", "4", "5", "6", "1", "2", "3", "4"]
    check(names == expected, "stored labels %s, expected %s" % (names, expected))
