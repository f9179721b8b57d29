"""The black-box scenarios, grouped by what they drive: devices, editing, the window."""
