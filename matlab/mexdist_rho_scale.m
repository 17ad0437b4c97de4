function [rhoUsed, scale] = mexdist_rho_scale(name, D2, NN, rho, rhoScale)
%MEXDIST_RHO_SCALE  The rho that tamsellConn takes, from a rho given on a scale.
%   [rhoUsed, scale] = mexdist_rho_scale(name, D2, NN, rho, rhoScale)
%   turns the 'Rho' and 'RhoScale' of RHOPATHDISTANCES, RHOPATHLABELS and
%   RHOPATHCLUSTERS into the rho of tamsellConn's path-cost rule for the
%   graph D2, NN (tamsellConn's inputs; NN empty for a full matrix):
%   rhoUsed = rho / scale, where scale is
%     'none'    1: rho is in units of one over the edge length itself;
%     'median'  the median length of the graph's edges,
%               median(sqrt(D2(edges))), where an edge is an entry with
%               a finite D2 of at least 0 that leads to another node, so
%               that rho = 10 means the same on data of any scale;
%     a number  that length (positive and finite).
%   rho = 0 and rho = Inf stay as they are: their rules do not depend on
%   the scale. NAME is the caller's name, for the errors. Users pass
%   'RhoScale' to the functions above instead of calling this.
%
%   See also RHOPATHDISTANCES, RHOPATHLABELS, RHOPATHCLUSTERS.

  rho = real(rho(1));
  if ischar(rhoScale) && strcmpi(rhoScale, 'none')
    scale = 1;
  elseif ischar(rhoScale) && strcmpi(rhoScale, 'median')
    scale = medianEdgeLength(D2, NN);
    if ~(scale > 0)
      error([name ':rhoScale'], ['%s: ''RhoScale'', ''median'' needs edges of positive length; ' ...
                                 'the median edge length of this graph is %g.'], name, scale);
    end
  elseif isnumeric(rhoScale) && isreal(rhoScale) && isscalar(rhoScale) && isfinite(rhoScale) && ...
         rhoScale > 0
    scale = double(rhoScale);
  else
    error([name ':rhoScale'], ['%s: ''RhoScale'' must be ''none'', ''median'' or a positive ' ...
                               'length.'], name);
  end
  if rho == 0 || rho == Inf
    rhoUsed = rho;
    return;
  end
  rhoUsed = rho / scale;
  if ~(rhoUsed > 0 && rhoUsed < Inf)
    error([name ':rhoScale'], '%s: rho = %g on the scale %g is %g, outside 0 < rho < Inf.', ...
          name, rho, scale, rhoUsed);
  end
end

% The median of the edges' lengths: entries with a finite squared length of
% at least 0 (Inf and NaN are no edges, negative ones are none under the
% sum rules) that do not lead back to their own node.
function scale = medianEdgeLength(D2, NN)
  D2 = real(D2);
  n = size(D2, 2);
  if isempty(NN)
    edges = isfinite(D2) & D2 >= 0;
    edges(1:n + 1:end) = false;
  else
    edges = isfinite(D2) & D2 >= 0 & bsxfun(@ne, NN, int32(1:n));
  end
  if ~any(edges(:))
    scale = NaN;
    return;
  end
  scale = median(sqrt(D2(edges)));
end
