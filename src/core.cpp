// orvek_core bundles the per-folder libraries; this unit only gives the archive a member.
namespace orvek {
const char* coreName() { return "orvek_core"; }
}
