// The rows of a page's tree.
#include <quorvex/ui/PageModel.h>

#include <quorvex/base/error.h>

#include <new>

namespace Velkaro::PKI::OCSP::UI {

// The handle returned is the new row's index in m_rows: with two rows stored, the next gets 2.
RowHandle CFieldTree::InsertRow(RowHandle parent, std::wstring text, FieldIcon icon, std::uintptr_t tag,
                                bool expanded)
{
    // A parent has to be in the tree already, so its handle is below its child's and no cycle can
    // form.
    if (parent != kNoRow && parent >= m_rows.size())
        ThrowHResult(E_INVALIDARG);
    try {
        const RowHandle row = m_rows.size();
        m_rows.push_back(CFieldRow{std::move(text), icon, parent, tag, expanded, {}});
        try {
            // Looked up after the row went in: that may have moved the rows.
            (parent == kNoRow ? m_topLevel : m_rows[parent].children).push_back(row);
        } catch (...) {
            // The new row is still the last one, so this leaves no row that neither a parent nor
            // the top level lists.
            m_rows.pop_back();
            throw;
        }
        return row;
    } catch (const std::bad_alloc&) {
        ThrowHResult(E_OUTOFMEMORY);
    }
}

void CFieldTree::SetIcon(RowHandle row, FieldIcon icon)
{
    if (row >= m_rows.size())
        ThrowHResult(E_INVALIDARG);
    m_rows[row].icon = icon;
}

void CFieldTree::Clear() noexcept
{
    // Handles start again at 0 after this, so one kept from before may name a different row.
    m_rows.clear();
    m_topLevel.clear();
}

// The reference points into m_rows: a later InsertRow may move the rows, so keep the handle
// instead.
const CFieldRow& CFieldTree::Row(RowHandle row) const
{
    if (row >= m_rows.size())
        ThrowHResult(E_INVALIDARG);
    return m_rows[row];
}

}  // namespace Velkaro::PKI::OCSP::UI
