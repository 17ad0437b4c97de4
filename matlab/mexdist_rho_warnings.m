function unreachable = mexdist_rho_warnings(name, D2, NN, rho, E2, what)
%MEXDIST_RHO_WARNINGS  Warns of edges lost to overflow and of unreachable nodes.
%   unreachable = mexdist_rho_warnings(name, D2, NN, rho, E2, what)
%   looks at a job of tamsellConn's graph D2, NN at the rho it runs with
%   and at its E2, and warns, with the identifiers NAME:overflow and
%   NAME:unreachable,
%     - when exp(rho * sqrt(D2)) overflows for edges of finite length:
%       tamsellConn leaves such edges out, so paths avoid them;
%     - when nodes are at Inf from every source (every column of E2).
%   UNREACHABLE lists those nodes (a column of node numbers). WHAT names
%   the sources in the message ('source', 'labelled point', 'landmark').
%   E2 = [] only counts the edges. The messages give the counts and what
%   to do. Users see the warnings of RHOPATHDISTANCES, RHOPATHLABELS and
%   RHOPATHCLUSTERS; warning('off', 'rhoPathDistances:unreachable') and
%   the like turn one off.
%
%   See also RHOPATHDISTANCES, RHOPATHLABELS, RHOPATHCLUSTERS.

  lost = overflowingEdges(D2, rho);
  if lost > 0
    warning([name ':overflow'], ['%s: at rho = %g, exp(rho * length) overflows for %d edges ' ...
                                 '(those longer than %.4g), which are left out. Give a smaller ' ...
                                 'rho, or rho in units of the median edge length ' ...
                                 '(''RhoScale'', ''median'').'], name, rho, lost, log(realmax) / rho);
  end
  unreachable = zeros(0, 1);
  if isempty(E2)
    return;
  end
  unreachable = unreachableNodes(E2);
  if ~isempty(unreachable)
    remedy = 'a symmetric graph (knnGraph(X, k, ''Symmetric'', true))';
    if lost > 0
      remedy = [remedy ', a larger k or a smaller rho'];
    else
      remedy = [remedy ' or a larger k'];
    end
    warning([name ':unreachable'], ['%s: %d of %d nodes are unreachable from every %s (at ' ...
                                    'Inf), such as node %d. Reach more of them with %s.'], ...
            name, numel(unreachable), size(E2, 1), what, unreachable(1), remedy);
  end
end

% The rows whose least entry is Inf (as min takes it, past NaN): those at
% Inf or NaN in the first column, kept column by column while they stay
% so, then those with an Inf; a job whose nodes are reached from some
% source reads little more than one column of E2 (min over all of it cost
% 0.1 s at 10^6 nodes and 64 sources).
function nodes = unreachableNodes(E2)
  column = E2(:, 1);
  nodes = find(column == Inf | isnan(column));
  for j = 2:size(E2, 2)
    if isempty(nodes)
      break;
    end
    column = E2(nodes, j);
    nodes = nodes(column == Inf | isnan(column));
  end
  nodes = nodes(any(E2(nodes, :) == Inf, 2));
end

% Edges of finite length whose weight exp(rho * sqrt(d)) - 1 overflows under
% the exponential rule (0 < rho < Inf), as tamsellConn forms it. Only the
% entries beyond a length of 700 / rho are looked at closely.
function count = overflowingEdges(D2, rho)
  count = 0;
  if ~(rho > 0 && rho < Inf)
    return;
  end
  if iscomplex(D2)
    D2 = real(D2);
  end
  long = D2(D2 > (700 / rho) ^ 2);
  long = long(isfinite(long));
  count = sum(exp(rho * sqrt(long)) - 1 == Inf);
end
