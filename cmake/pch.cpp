// Anchor of the precompiled-header targets.
