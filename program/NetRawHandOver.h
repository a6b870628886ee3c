#pragma once

// CAP_NET_RAW is for the observing helper alone: this program opens no raw
// or packet socket itself. Linux passes a capability through exec only as
// an ambient one, and keeps the ambient set within the permitted and the
// inheritable sets, so a program that is to start (and restart) the helper
// with it must keep it there; the effective set is what its own calls use.

// Which sets of this process hold CAP_NET_RAW, as /proc/PID/status shows them.
struct NetRawSets {
    bool effective = false;
    bool permitted = false;
    bool inheritable = false;
    bool ambient = false;
};
NetRawSets ReadNetRawSets();

// Takes CAP_NET_RAW out of the effective set, so that nothing this process
// does can use it, and keeps it in the permitted, inheritable and ambient
// sets it is in for the helper's exec, which makes it the helper's
// effective one. With `passOn` false (no helper to start) it leaves every
// set. The other capabilities stay as they are (root keeps its own). Returns
// false when the capabilities could not be changed.
bool LowerNetRaw(bool passOn);
